// Fuzz target: the model file readers on arbitrary bytes (as a cascade file and as a
// vector file), with the load-time checks the evaluation relies on.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "nictora_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch file per process, removed when the process ends.
  static const struct Scratch {
    std::string path =
        (std::filesystem::temp_directory_path() / ("nictora_fuzz_" + std::to_string(getpid()) + ".dat")).string();
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  f = std::fopen(path.c_str(), "rb");
  if (f) {
    nictora::Cascade c;
    if (nictora::ReadCascade(f, c)) {
      (void)nictora::CascadeFits(c, 100, 63);
      if (nictora::CascadeFits(c, nictora::kEyeCodeCount, 255)) {
        uint8_t codes[nictora::kEyeCodeCount] = {0};
        (void)nictora::CascadeCodeScore(c, codes);
      }
    }
    nictora::FreeCascade(c);
    std::fclose(f);
  }
  std::vector<double> v;
  if (size >= 4) {
    int32_t n = int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
    (void)nictora::ReadModelVector(path, n, v);
  }
  return 0;
}
