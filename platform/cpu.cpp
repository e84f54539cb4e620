#include "platform/cpu.h"

#include <cstdio>
#include <cstring>

#include "platform/settings.h"

namespace platform {

CpuLevel cpuFeatureLevel(CpuFeature feature) {
  switch (feature) {
    case CpuFeature::Sse:
      return CpuLevel::Portable;
    case CpuFeature::Popcnt:
    case CpuFeature::Avx:
    case CpuFeature::Avx2:
      return CpuLevel::Avx2;
    case CpuFeature::Avx512f:
    case CpuFeature::Avx512Vpopcntdq:
      return CpuLevel::Avx512;
  }
  return CpuLevel::Avx512;
}

bool cpuHas(CpuFeature feature) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  switch (feature) {
    case CpuFeature::Sse:
      return __builtin_cpu_supports("sse") != 0;
    case CpuFeature::Popcnt:
      return __builtin_cpu_supports("popcnt") != 0;
    case CpuFeature::Avx:
      return __builtin_cpu_supports("avx") != 0;
    case CpuFeature::Avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case CpuFeature::Avx512f:
      return __builtin_cpu_supports("avx512f") != 0;
    case CpuFeature::Avx512Vpopcntdq:
      return __builtin_cpu_supports("avx512vpopcntdq") != 0;
  }
#else
  (void)feature;
#endif
  return false;
}

const char* cpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::Portable:
      return "portable";
    case CpuLevel::Avx2:
      return "avx2";
    case CpuLevel::Avx512:
      return "avx512";
  }
  return "portable";
}

CpuLevel cpuCapFrom(const char* text, bool* understood) {
  if (understood) *understood = true;
  if (text == nullptr || *text == '\0') return CpuLevel::Avx512;
  for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    if (std::strcmp(text, cpuLevelName(level)) == 0) return level;
  if (understood) *understood = false;
  return CpuLevel::Portable;
}

CpuLevel cpuCap() {
  static const CpuLevel cap = [] {
    const std::string text = setting("SENTROVA_CPU_CAP");
    bool understood = true;
    const CpuLevel level = cpuCapFrom(text.c_str(), &understood);
    if (!understood)
      std::fprintf(stderr, "SENTROVA_CPU_CAP=%s is not portable, avx2 or avx512: the portable paths run\n",
                   text.c_str());
    return level;
  }();
  return cap;
}

bool cpuAllows(CpuFeature feature, CpuLevel cap) {
  return int(cpuFeatureLevel(feature)) <= int(cap) && cpuHas(feature);
}

bool cpuAllows(CpuFeature feature) { return cpuAllows(feature, cpuCap()); }

}  // namespace platform
