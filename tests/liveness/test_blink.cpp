// Blink-event classifier: eye boxes, region boxes, the feature vector and the classifier.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model_files.h"
#include "nictora_internal.h"

using namespace nictora;

namespace {

std::vector<uint8_t> noise(int W, int H, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(W) * H);
  for (auto& x : v) x = uint8_t(rng() % 256);
  return v;
}

}  // namespace

TEST(NictoraBlink, EyeBoxFromTheRecord) {
  Box b;
  ASSERT_TRUE(MakeEyeBox(250, 200, 50, 25, 0.6, 640, 480, b));
  // x 225..275, width 51 -> target height 30; h0 = 25, so y0 moves by (25 - 30) / 2 = -2.
  EXPECT_EQ(b, (Box{225, 186, 275, 215}));
  ASSERT_TRUE(MakeEyeBox(250, 200, 41, 20, 0.5, 640, 480, b));
  EXPECT_EQ(b.y1 - b.y0 + 1, 20);  // 41 wide -> 20 high
}

TEST(NictoraBlink, EyeBoxKeepsTenPixelsFromTheBorder) {
  Box b;
  ASSERT_TRUE(MakeEyeBox(12, 200, 40, 20, 0.6, 640, 480, b));
  EXPECT_EQ(b.x0, 10);
  // The height follows the width that is left inside the margin: (32 - 10 + 1) * 0.6 = 13.
  EXPECT_EQ(b.y1 - b.y0 + 1, 13);
  ASSERT_TRUE(MakeEyeBox(320, 475, 40, 20, 0.6, 640, 480, b));
  EXPECT_EQ(b.y1, 470);
}

TEST(NictoraBlink, EyeBoxesOutsideTheFrameOrInvertedAreRefused) {
  Box b;
  const int cases[][4] = {{-50, 200, 40, 20}, {700, 200, 40, 20}, {320, -40, 40, 20}, {320, 600, 40, 20},
                          {320, 200, -4, 20}, {320, 200, 40, -2}, {2147483647, 200, 40, 20}, {-2147483647 - 1, 0, 0, 0}};
  for (auto& c : cases) EXPECT_FALSE(MakeEyeBox(c[0], c[1], c[2], c[3], 0.6, 640, 480, b)) << c[0] << "," << c[1];
}

TEST(NictoraBlink, BridgeBoxOfEyesSixtyPixelsApart) {
  // Centres (100, 100) and (160, 100).
  Box e1{80, 90, 119, 109}, e2{140, 90, 179, 109};
  Box m;
  ASSERT_TRUE(BridgeBox(e1, e2, 640, 480, m));
  EXPECT_EQ(m, (Box{112, 124, 148, 146}));  // 36 x 22, 12 right of and 24 below c1
}

TEST(NictoraBlink, BridgeBoxOfCoincidentEyesFails) {
  Box e{80, 90, 119, 109}, m;
  EXPECT_FALSE(BridgeBox(e, e, 640, 480, m));
}

TEST(NictoraBlink, IntegerSquareRoot) {
  EXPECT_EQ(IntSqrt(0), 0);
  EXPECT_EQ(IntSqrt(3600), 60);
  EXPECT_EQ(IntSqrt(3599), 59);
  EXPECT_EQ(IntSqrt(int64_t(1) << 40), 1 << 20);
  EXPECT_EQ(IntSqrt((int64_t(1) << 40) - 1), (1 << 20) - 1);
}

TEST(NictoraBlink, IdenticalFramesGiveZeroChangeFeatures) {
  auto f = noise(640, 480, 1);
  Box e1, e2;
  ASSERT_TRUE(MakeEyeBox(260, 200, 50, 25, 0.6, 640, 480, e1));
  ASSERT_TRUE(MakeEyeBox(370, 200, 50, 25, 0.6, 640, 480, e2));
  double F[100];
  ASSERT_TRUE(ComputeBlinkFeatures(f.data(), f.data(), 640, 480, e1, e2, F));
  for (int i : {0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 15, 16, 18, 20, 21, 23, 24}) EXPECT_EQ(F[i], 0.0) << i;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(std::isfinite(F[i])) << i;
}

TEST(NictoraBlink, QuantiserLimitsEveryValue) {
  EXPECT_EQ(QuantiseFeature(0.0, 0.0, 1.0), 0);
  EXPECT_EQ(QuantiseFeature(10.4, 0.0, 1.0), 10);
  EXPECT_EQ(QuantiseFeature(10.5, 0.0, 1.0), 11);
  EXPECT_EQ(QuantiseFeature(-5, 0.0, 1.0), 0);
  EXPECT_EQ(QuantiseFeature(1e300, 0.0, 1e10), 63);
  EXPECT_EQ(QuantiseFeature(std::nan(""), 0.0, 1.0), 0);
  EXPECT_EQ(QuantiseFeature(INFINITY, 0.0, 1.0), 63);
  EXPECT_EQ(QuantiseFeature(-INFINITY, 0.0, 1.0), 0);
}

TEST(NictoraBlink, ClassifierSumsTablesOfTheFirstStage) {
  BlinkModel m;
  m.loaded = true;
  m.featureCount = 100;
  m.offsets.assign(100, 0.0);
  m.scales.assign(100, 1.0);
  m.cascadeCount = 1;
  Cascade c;
  c.stageCount = 1;
  LutStage st;
  st.threshold = 1.5;
  for (int f : {0, 1}) {
    LutWeakLearner w;
    w.feature = f;
    w.lastBin = 63;
    w.table.resize(64);
    for (int k = 0; k < 64; ++k) w.table[size_t(k)] = 0.1 * k;
    st.weak.push_back(w);
  }
  st.weakCount = 2;
  c.stages.push_back(st);
  m.cascades.push_back(c);
  double F[100] = {0};
  F[0] = 7.6;  // bin 8
  F[1] = 6.2;  // bin 6
  double conf = 0;
  EXPECT_FALSE(EvaluateBlinkClassifier(m, F, conf));  // 1.4 < 1.5
  EXPECT_NEAR(conf, (1.4 - 1.5) / 5, 1e-12);
  F[1] = 7.4;  // bin 7: 1.5 >= 1.5
  EXPECT_TRUE(EvaluateBlinkClassifier(m, F, conf));
}

TEST(NictoraBlink, NoEventWithoutTheClassifier) {
  CBlinkDetection d;  // nothing loaded: the flag is clear
  auto f = noise(640, 480, 2);
  EyeInput e;
  int v[8] = {260, 200, 50, 25, 370, 200, 50, 25};
  std::copy(v, v + 8, e.v);
  double conf = 42;
  EXPECT_FALSE(DetectBlinkEvent(&d, f.data(), f.data(), 640, 480, e, conf));
  EXPECT_EQ(conf, 42);
  EXPECT_FALSE(DetectBlinkEvent(&d, nullptr, nullptr, 640, 480, e, conf));  // frames not touched
}
