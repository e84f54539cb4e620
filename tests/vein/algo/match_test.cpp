// Vein feature matching.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>

#include "match.h"
#include "vein_test_util.h"

using namespace digivas;
using vein_test::block;
using vein_test::emptyMap;
using vein_test::featureOf;
using vein_test::Map;

namespace {

int match(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
  int32_t score = -1;
  EXPECT_EQ(MatchVeinFeatures(p.data(), &score, q.data()), 0);
  return score;
}

}  // namespace

TEST(MatchVeinFeatures, ScoreExamples) {
  const Map centre = block(20, 22, 30, 32);
  const Map left = block(20, 22, 12, 14);
  const Map right = block(20, 22, 50, 52);
  // Identical 3 x 3 blocks: every similarity 0.5, score 127.
  EXPECT_EQ(match(featureOf(centre, centre), featureOf(centre, centre)), 127);
  // Blocks 38 columns apart: no shift brings them together.
  EXPECT_EQ(match(featureOf(left, left), featureOf(right, right)), 0);
  // Map 1 perfect, map 2 nothing in common: (127 + 0) / 2.
  EXPECT_EQ(match(featureOf(centre, left), featureOf(centre, right)), 63);
  // Empty maps on both sides: the 0 / 0 ratio counts as 0.
  EXPECT_EQ(match(featureOf(emptyMap(), emptyMap()), featureOf(emptyMap(), emptyMap())), 0);
}

TEST(MatchVeinFeatures, FirstShiftReachingTheBestCountIsKept) {
  // A full-width line in row 20 and a block at rows 11..13, columns 0..2: the first shift with
  // the best count (dx 0, dy 11) also covers the block, so 44 / (53 + 44) per direction.
  Map m = block(20, 20, 0, 65);
  vein_test::fill(m, 11, 13, 0, 2);
  const auto f = featureOf(m, m);
  EXPECT_EQ(match(f, f), 115);
  PackedVeinMap p;
  PackVeinMap(m.data(), p);
  EXPECT_FLOAT_EQ(OverlapSimilarity(p, p), 44.0f / 97.0f);
}

TEST(MatchVeinFeatures, SymmetricAndFeaturesUnchanged) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 10; ++trial) {
    Map a1 = emptyMap(), a2 = emptyMap(), b1 = emptyMap(), b2 = emptyMap();
    for (int i = 0; i < kMapCells; ++i) {
      a1[static_cast<size_t>(i)] = (rng() % 5) == 0;
      a2[static_cast<size_t>(i)] = (rng() % 3) == 0;
      b1[static_cast<size_t>(i)] = (rng() % 4) == 0;
      b2[static_cast<size_t>(i)] = (rng() % 7) == 0;
    }
    const auto p = featureOf(a1, a2), q = featureOf(b1, b2);
    const auto p0 = p, q0 = q;
    EXPECT_EQ(match(p, q), match(q, p));
    EXPECT_EQ(p, p0);
    EXPECT_EQ(q, q0);
  }
}

TEST(OverlapSimilarity, PackedEqualsDirectCountOnRandomMaps) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 60; ++trial) {
    // Densities from sparse to dense, with every cell (also row 43 and column 65) random.
    const unsigned density = 1 + static_cast<unsigned>(trial % 6);
    Map a(kMapCells), b(kMapCells);
    for (int i = 0; i < kMapCells; ++i) {
      a[static_cast<size_t>(i)] = (rng() % 8) < density;
      b[static_cast<size_t>(i)] = (rng() % 8) < (7 - density + 1);
    }
    PackedVeinMap pa, pb;
    PackVeinMap(a.data(), pa);
    PackVeinMap(b.data(), pb);
    ASSERT_EQ(OverlapSimilarity(pa, pb), OverlapSimilarityDirect(a.data(), b.data())) << trial;
    ASSERT_EQ(OverlapSimilarity(pb, pa), OverlapSimilarityDirect(b.data(), a.data())) << trial;
    ASSERT_EQ(ScoreVeinMaps(pa, pb, pb, pa), ScoreVeinMapsDirect(a.data(), b.data(), b.data(), a.data()));
    // Packing from the record's bits gives the same as packing the cells.
    std::vector<uint8_t> plain(kFeatureBytes, 0);
    PackVeinMaps(a.data(), b.data(), plain.data());
    PackedVeinMap ba, bb;
    PackVeinMapBits(plain.data(), ba);
    PackVeinMapBits(plain.data() + kMapBytes, bb);
    for (const auto& [x, y] : {std::pair<const PackedVeinMap*, const PackedVeinMap*>{&pa, &ba}, {&pb, &bb}}) {
      ASSERT_EQ(0, std::memcmp(x->window, y->window, sizeof x->window)) << trial;
      ASSERT_EQ(0, std::memcmp(x->ones, y->ones, sizeof x->ones)) << trial;
      ASSERT_EQ(0, std::memcmp(x->centre, y->centre, sizeof x->centre)) << trial;
      ASSERT_EQ(x->centreOnes, y->centreOnes) << trial;
    }
    // Every counting kernel the processor has finds the same shift and count as the portable one.
    int portable[3];
    BestShift(MatchKernel::Portable, pa, pb, portable);
    for (MatchKernel k : {MatchKernel::Popcnt, MatchKernel::Avx512}) {
      if (!MatchKernelAvailable(k)) continue;
      int fast[3];
      BestShift(k, pa, pb, fast);
      ASSERT_EQ(std::vector<int>(fast, fast + 3), std::vector<int>(portable, portable + 3)) << trial;
    }
  }
}

TEST(MatchVeinFeatures, KernelChoiceKeepsWithinTheCap) {
  using platform::CpuLevel;
  const bool popcnt = MatchKernelAvailable(MatchKernel::Popcnt);
  const bool wide = MatchKernelAvailable(MatchKernel::Avx512);
  EXPECT_EQ(ChooseMatchKernel(CpuLevel::Portable), MatchKernel::Portable);
  EXPECT_EQ(ChooseMatchKernel(CpuLevel::Avx2), popcnt ? MatchKernel::Popcnt : MatchKernel::Portable);
  EXPECT_EQ(ChooseMatchKernel(CpuLevel::Avx512), wide     ? MatchKernel::Avx512
                                                 : popcnt ? MatchKernel::Popcnt
                                                          : MatchKernel::Portable);
  EXPECT_EQ(ActiveMatchKernel(), ChooseMatchKernel(platform::cpuCap()));
}

TEST(MatchVeinFeatures, SyntheticFingersSeparate) {
  const auto g0 = vein_test::featureOfPicture(vein_test::fingerPicture(21, 0));
  const auto g1 = vein_test::featureOfPicture(vein_test::fingerPicture(21, 1));
  const auto other = vein_test::featureOfPicture(vein_test::fingerPicture(22, 0));
  EXPECT_GT(match(g0, g1), 85);
  EXPECT_LT(match(g0, other), 61);
}
