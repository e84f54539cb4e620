// Vein feature matching.
//
// Each map of one feature is searched against the central window of the same map of the
// other over 23 x 23 relative shifts (-11..+11 cells); the best shift's overlap of vein
// cells is measured against the vein cells present; both directions are added and the two
// maps' results averaged. The maps are held as bit rows so that one row of a shifted
// window is one AND and one population count.
#include "match.h"

#include <cstring>

namespace digivas {
namespace {

constexpr int kShifts = 23;
constexpr int kWinRows = kMapRows - 22;  // 22
constexpr int kWinCols = kMapCols - 22;  // 44
constexpr uint64_t kWinMask = (uint64_t{1} << kWinCols) - 1;

inline int popcount64(uint64_t v) { return __builtin_popcountll(v); }

// Best shift of A against B's central window: the first (dy outer, dx inner) with the
// largest count of common vein cells. Compiled twice: with the processor's population-count
// instruction where it has one, and portable.
#define DIGIVAS_BEST_SHIFT_BODY                                                      \
  int best = 0;                                                                      \
  int bestDx = 0;                                                                    \
  int bestDy = 0;                                                                    \
  for (int dy = 0; dy < kShifts; ++dy) {                                             \
    for (int dx = 0; dx < kShifts; ++dx) {                                           \
      int count = 0;                                                                 \
      for (int r = 0; r < kWinRows; ++r)                                             \
        count += __builtin_popcountll(A.window[dy + r][dx] & B.centre[r]);           \
      if (count > best) {                                                            \
        best = count;                                                                \
        bestDx = dx;                                                                 \
        bestDy = dy;                                                                 \
      }                                                                              \
    }                                                                                \
  }                                                                                  \
  shift[0] = best;                                                                   \
  shift[1] = bestDx;                                                                 \
  shift[2] = bestDy;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) void bestShiftPopcnt(const PackedVeinMap& A, const PackedVeinMap& B, int shift[3]) {
  DIGIVAS_BEST_SHIFT_BODY
}
#endif

void bestShiftPortable(const PackedVeinMap& A, const PackedVeinMap& B, int shift[3]) { DIGIVAS_BEST_SHIFT_BODY }

#undef DIGIVAS_BEST_SHIFT_BODY

using BestShiftFn = void (*)(const PackedVeinMap&, const PackedVeinMap&, int*);

BestShiftFn chooseBestShift() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) return bestShiftPopcnt;
#endif
  return bestShiftPortable;
}


int termOf(float s) { return static_cast<int>(static_cast<double>(s) * 127.0 + 0.5); }

}  // namespace

void PackVeinMap(const uint8_t* cells, PackedVeinMap& packed) {
  for (int r = 0; r < kMapRows; ++r) {
    // 66 columns: bits 0..63 in lo, 64..65 in hi.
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
    for (int dx = 0; dx < kShifts; ++dx) {
      uint64_t w = lo >> dx;
      if (dx > 0) w |= hi << (64 - dx);
      w &= kWinMask;
      packed.window[r][dx] = w;
      packed.ones[r][dx] = popcount64(w);
    }
  }
  packed.centreOnes = 0;
  for (int r = 0; r < kWinRows; ++r) {
    packed.centre[r] = packed.window[r + 11][11];
    packed.centreOnes += packed.ones[r + 11][11];
  }
}

float OverlapSimilarity(const PackedVeinMap& A, const PackedVeinMap& B) {
  static const BestShiftFn bestShift = chooseBestShift();
  int shift[3];
  bestShift(A, B, shift);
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

int ScoreVeinMaps(const PackedVeinMap& p1, const PackedVeinMap& p2, const PackedVeinMap& q1,
                  const PackedVeinMap& q2) {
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
  uint8_t plain[kFeatureBytes];
  DecipherFeature(feature736, plain);
  uint8_t m1[kMapCells];
  uint8_t m2[kMapCells];
  UnpackVeinMaps(plain, m1, m2);
  PackVeinMap(m1, prepared.map1);
  PackVeinMap(m2, prepared.map2);
}

int ScorePrepared(const PreparedFeature& p, const PreparedFeature& q) {
  return ScoreVeinMaps(p.map1, p.map2, q.map1, q.map2);
}

int MatchVeinFeatures(const uint8_t* featureP, int32_t* score, const uint8_t* featureQ) {
  PreparedFeature q;
  PreparedFeature p;
  PrepareFeature(featureQ, q);
  PrepareFeature(featureP, p);
  *score = ScorePrepared(p, q);
  return 0;
}

}  // namespace digivas
