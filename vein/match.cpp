// Vein feature matching.
//
// Each map of one feature is searched against the central window of the same map of the
// other over 23 x 23 relative shifts (-11..+11 cells); the best shift's overlap of vein
// cells is measured against the vein cells present; both directions are added and the two
// maps' results averaged. The maps are held as bit rows so that one row of a shifted
// window is one AND and one population count.
#include "match.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "cipher.h"
#include "platform/cpu.h"

namespace digivas {
namespace {

constexpr int kShifts = 23;
constexpr int kWinRows = kMapRows - 22;  // 22
constexpr int kWinCols = kMapCols - 22;  // 44
constexpr uint64_t kWinMask = (uint64_t{1} << kWinCols) - 1;

// Best shift of A against B's central window: the first (dy outer, dx inner) with the
// largest count of common vein cells. Compiled with the processor's population-count
// instruction where it has one, and portable; the AVX-512 form counts eight shifts dx at
// once and then takes the first largest in the same order.
#define DIGIVAS_BEST_SHIFT_BODY                                                                             \
  int best = 0;                                                                                             \
  int bestDx = 0;                                                                                           \
  int bestDy = 0;                                                                                           \
  for (int dy = 0; dy < kShifts; ++dy) {                                                                    \
    for (int dx = 0; dx < kShifts; ++dx) {                                                                  \
      int count = 0;                                                                                        \
      for (int r = 0; r < kWinRows; ++r) count += __builtin_popcountll(A.window[dy + r][dx] & B.centre[r]); \
      if (count > best) {                                                                                   \
        best = count;                                                                                       \
        bestDx = dx;                                                                                        \
        bestDy = dy;                                                                                        \
      }                                                                                                     \
    }                                                                                                       \
  }                                                                                                         \
  shift[0] = best;                                                                                          \
  shift[1] = bestDx;                                                                                        \
  shift[2] = bestDy;

#if defined(__x86_64__) || defined(__i386__)
#define DIGIVAS_X86 1
__attribute__((target("popcnt"))) void bestShiftPopcnt(const PackedVeinMap& A, const PackedVeinMap& B, int shift[3]) {
  DIGIVAS_BEST_SHIFT_BODY
}

__attribute__((target("avx512f,avx512vpopcntdq"))) void bestShiftAvx512(const PackedVeinMap& A, const PackedVeinMap& B,
                                                                        int shift[3]) {
  int best = 0;
  int bestDx = 0;
  int bestDy = 0;
  alignas(64) int64_t counts[24];
  for (int dy = 0; dy < kShifts; ++dy) {
    __m512i c0 = _mm512_setzero_si512();
    __m512i c1 = _mm512_setzero_si512();
    __m512i c2 = _mm512_setzero_si512();
    for (int r = 0; r < kWinRows; ++r) {
      const __m512i b = _mm512_set1_epi64(static_cast<long long>(B.centre[r]));
      const uint64_t* w = A.window[dy + r];
      c0 = _mm512_add_epi64(c0, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_load_si512(w), b)));
      c1 = _mm512_add_epi64(c1, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_load_si512(w + 8), b)));
      c2 = _mm512_add_epi64(c2, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_load_si512(w + 16), b)));
    }
    _mm512_store_si512(counts, c0);
    _mm512_store_si512(counts + 8, c1);
    _mm512_store_si512(counts + 16, c2);
    for (int dx = 0; dx < kShifts; ++dx) {
      const int count = static_cast<int>(counts[dx]);
      if (count > best) {
        best = count;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }
  shift[0] = best;
  shift[1] = bestDx;
  shift[2] = bestDy;
}
#endif

void bestShiftPortable(const PackedVeinMap& A, const PackedVeinMap& B, int shift[3]) { DIGIVAS_BEST_SHIFT_BODY }

#undef DIGIVAS_BEST_SHIFT_BODY

// One row of 66 cells (columns 0..63 in lo, 64..65 in hi): its 23 windows of 44 columns and
// their vein counts. Window dx + 1 loses column dx and gains column dx + 44, so only the first
// count needs a population count.
void packRow(uint64_t lo, uint64_t hi, uint64_t* window, int* ones) {
  for (int dx = 0; dx < kShifts; ++dx) {
    uint64_t w = lo >> dx;
    if (dx > 0) w |= hi << (64 - dx);
    window[dx] = w & kWinMask;
  }
  window[kShifts] = 0;
  auto bit = [&](int c) { return static_cast<int>(c < 64 ? (lo >> c) & 1u : (hi >> (c - 64)) & 1u); };
  int n = __builtin_popcountll(window[0]);
  ones[0] = n;
  for (int dx = 0; dx + 1 < kShifts; ++dx) {
    n += bit(dx + kWinCols) - bit(dx);
    ones[dx + 1] = n;
  }
}

void finishPack(PackedVeinMap& packed) {
  packed.centreOnes = 0;
  for (int r = 0; r < kWinRows; ++r) {
    packed.centre[r] = packed.window[r + 11][11];
    packed.centreOnes += packed.ones[r + 11][11];
  }
}

// Whether the processor has the kernel's instructions and `cap` allows them.
bool kernelAllowed(MatchKernel kernel, platform::CpuLevel cap) {
  if (kernel == MatchKernel::Portable) return true;
#ifdef DIGIVAS_X86
  using platform::CpuFeature;
  if (kernel == MatchKernel::Popcnt) return platform::cpuAllows(CpuFeature::Popcnt, cap);
  return platform::cpuAllows(CpuFeature::Popcnt, cap) && platform::cpuAllows(CpuFeature::Avx512f, cap) &&
         platform::cpuAllows(CpuFeature::Avx512Vpopcntdq, cap);
#else
  (void)cap;
  return false;
#endif
}

// Chosen once, at the first use (not during static initialisation), under the process's cap.
MatchKernel g_kernel() {
  static const MatchKernel kernel = ChooseMatchKernel(platform::cpuCap());
  return kernel;
}

int termOf(float s) { return static_cast<int>(static_cast<double>(s) * 127.0 + 0.5); }

}  // namespace

MatchKernel ActiveMatchKernel() { return g_kernel(); }

MatchKernel ChooseMatchKernel(platform::CpuLevel cap) {
  for (MatchKernel k : {MatchKernel::Avx512, MatchKernel::Popcnt})
    if (kernelAllowed(k, cap)) return k;
  return MatchKernel::Portable;
}

bool MatchKernelAvailable(MatchKernel kernel) { return kernelAllowed(kernel, platform::CpuLevel::Avx512); }

void BestShift(MatchKernel kernel, const PackedVeinMap& A, const PackedVeinMap& B, int shift[3]) {
#ifdef DIGIVAS_X86
  if (kernel == MatchKernel::Avx512) return bestShiftAvx512(A, B, shift);
  if (kernel == MatchKernel::Popcnt) return bestShiftPopcnt(A, B, shift);
#endif
  (void)kernel;
  bestShiftPortable(A, B, shift);
}

void PackVeinMap(const uint8_t* cells, PackedVeinMap& packed) {
  for (int r = 0; r < kMapRows; ++r) {
    uint64_t lo = 0;
    uint64_t hi = 0;
    const uint8_t* row = cells + r * kMapCols;
    for (int c = 0; c < kMapCols; ++c) {
      if (row[c] == 0) continue;
      if (c < 64)
        lo |= uint64_t{1} << c;
      else
        hi |= uint64_t{1} << (c - 64);
    }
    packRow(lo, hi, packed.window[r], packed.ones[r]);
  }
  finishPack(packed);
}

void PackVeinMapBits(const uint8_t* bits, PackedVeinMap& packed) {
  // Row r is bits 66r .. 66r + 65 of the map, least significant bit first; a copy with
  // zeros behind it lets every row be read as 16 bytes.
  uint8_t buf[kMapBytes + 16] = {};
  std::memcpy(buf, bits, kMapBytes);
  for (int r = 0; r < kMapRows; ++r) {
    const int offset = r * kMapCols;
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    std::memcpy(&w0, buf + offset / 8, 8);
    std::memcpy(&w1, buf + offset / 8 + 8, 8);
    const int shift = offset % 8;
    const uint64_t lo = shift ? (w0 >> shift) | (w1 << (64 - shift)) : w0;
    const uint64_t hi = (w1 >> shift) & 3u;
    packRow(lo, hi, packed.window[r], packed.ones[r]);
  }
  finishPack(packed);
}

float OverlapSimilarity(const PackedVeinMap& A, const PackedVeinMap& B) {
  int shift[3];
  BestShift(g_kernel(), A, B, shift);
  const int best = shift[0];
  const int bestDx = shift[1];
  const int bestDy = shift[2];
  int nA = 0;
  for (int r = 0; r < kWinRows; ++r) nA += A.ones[bestDy + r][bestDx];
  const int total = nA + B.centreOnes;
  if (total == 0) return 0.0f;
  return static_cast<float>(best) / static_cast<float>(total);
}

float OverlapSimilarityDirect(const uint8_t* A, const uint8_t* B) {
  int best = 0;
  int bestDx = 0;
  int bestDy = 0;
  for (int dy = 0; dy < kShifts; ++dy) {
    for (int dx = 0; dx < kShifts; ++dx) {
      int count = 0;
      for (int r = 0; r < kWinRows; ++r)
        for (int c = 0; c < kWinCols; ++c)
          if (A[(dy + r) * kMapCols + dx + c] == 1 && B[(11 + r) * kMapCols + 11 + c] == 1) ++count;
      if (count > best) {
        best = count;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }
  int nA = 0;
  int nB = 0;
  for (int r = 0; r < kWinRows; ++r) {
    for (int c = 0; c < kWinCols; ++c) {
      if (A[(bestDy + r) * kMapCols + bestDx + c] == 1) ++nA;
      if (B[(11 + r) * kMapCols + 11 + c] == 1) ++nB;
    }
  }
  if (nA + nB == 0) return 0.0f;
  return static_cast<float>(best) / static_cast<float>(nA + nB);
}

int ScoreVeinMaps(const PackedVeinMap& p1, const PackedVeinMap& p2, const PackedVeinMap& q1, const PackedVeinMap& q2) {
  const float s1 = OverlapSimilarity(q1, p1) + OverlapSimilarity(p1, q1);
  const float s2 = OverlapSimilarity(q2, p2) + OverlapSimilarity(p2, q2);
  return (termOf(s1) + termOf(s2)) >> 1;
}

int ScoreVeinMapsDirect(const uint8_t* p1, const uint8_t* p2, const uint8_t* q1, const uint8_t* q2) {
  const float s1 = OverlapSimilarityDirect(q1, p1) + OverlapSimilarityDirect(p1, q1);
  const float s2 = OverlapSimilarityDirect(q2, p2) + OverlapSimilarityDirect(p2, q2);
  return (termOf(s1) + termOf(s2)) >> 1;
}

void PrepareFeature(const uint8_t* feature736, PreparedFeature& prepared) {
  const VeinCipher cipher;
  PrepareFeature(cipher, feature736, prepared);
}

void PrepareFeature(const VeinCipher& cipher, const uint8_t* feature736, PreparedFeature& prepared) {
  uint8_t plain[kFeatureBytes];
  cipher.decrypt(plain, feature736, kFeatureBytes);
  PackVeinMapBits(plain, prepared.map1);
  PackVeinMapBits(plain + kMapBytes, prepared.map2);
  // The packing leaves the bytes after the two maps zero (10 bytes, inside the last cipher
  // block): under another key they decipher to noise.
  prepared.deciphered = true;
  for (int i = 2 * kMapBytes; i < kFeatureBytes; ++i)
    if (plain[i] != 0) prepared.deciphered = false;
}

int ScorePrepared(const PreparedFeature& p, const PreparedFeature& q) {
  return ScoreVeinMaps(p.map1, p.map2, q.map1, q.map2);
}

int MatchVeinFeatures(const uint8_t* featureP, int32_t* score, const uint8_t* featureQ) {
  // One key schedule serves both records (the same schedule each time it is made).
  const VeinCipher cipher;
  PreparedFeature q;
  PreparedFeature p;
  PrepareFeature(cipher, featureQ, q);
  PrepareFeature(cipher, featureP, p);
  *score = ScorePrepared(p, q);
  return 0;
}

}  // namespace digivas
