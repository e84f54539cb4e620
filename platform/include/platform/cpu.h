#pragma once
// Run-time choice of instruction sets. Every library with kernels for wider instruction sets
// asks here what the processor has and what its dispatch may use. The cap SENTROVA_CPU_CAP
// ("portable", "avx2" or "avx512") limits the dispatch, so that a wide processor runs the
// paths a narrower one takes; code that forces a kernel (tests comparing kernels, benchmarks)
// asks only what the processor has.
#include "platform/export.h"

namespace platform {

// Instruction-set levels, narrowest first: what every x86-64 processor has (SSE2), AVX2 with
// the features that come with it (AVX, FMA, POPCNT), AVX-512.
enum class CpuLevel { Portable = 0, Avx2 = 1, Avx512 = 2 };

// Processor features that a kernel needs.
enum class CpuFeature { Sse, Popcnt, Avx, Avx2, Avx512f, Avx512Vpopcntdq };

// The level a feature belongs to: Sse is portable; Popcnt, Avx and Avx2 are avx2; the
// AVX-512 ones avx512.
PLATFORM_API CpuLevel cpuFeatureLevel(CpuFeature feature);

// Whether the processor has `feature`, whatever the cap. False off x86.
PLATFORM_API bool cpuHas(CpuFeature feature);

PLATFORM_API const char* cpuLevelName(CpuLevel level);

// The cap a value of SENTROVA_CPU_CAP means: "portable", "avx2", "avx512" (exactly, lower
// case); null or empty is avx512 (no cap). Any other text caps at portable, the side that
// runs everywhere, and sets `*understood` false (true otherwise; `understood` may be null).
PLATFORM_API CpuLevel cpuCapFrom(const char* text, bool* understood);

// The widest level the dispatch may choose: cpuCapFrom($SENTROVA_CPU_CAP), read at the first
// call and kept for the life of the process. A value not understood is said once on standard
// error.
PLATFORM_API CpuLevel cpuCap();

// Whether a dispatch under `cap` may use `feature`: the processor has it and its level is
// within the cap.
PLATFORM_API bool cpuAllows(CpuFeature feature, CpuLevel cap);
// The same under cpuCap().
PLATFORM_API bool cpuAllows(CpuFeature feature);

}  // namespace platform
