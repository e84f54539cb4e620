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
  // The height follows the record's width before the margin applies: x -8..32 is 41
  // wide -> 24 high; y 190..210 (21 rows) moves up by (21 - 24) / 2 = -1.
  EXPECT_EQ(b, (Box{10, 189, 32, 212}));
  ASSERT_TRUE(MakeEyeBox(320, 475, 40, 20, 0.6, 640, 480, b));
  EXPECT_EQ(b.y1, 470);
}

TEST(NictoraBlink, EyeBoxesOutsideTheFrameOrInvertedAreRefused) {
  Box b;
  const int cases[][4] = {{-50, 200, 40, 20},        {700, 200, 40, 20},        {320, -40, 40, 20},
                          {320, 600, 40, 20},        {320, 200, -4, 20},        {320, 200, 40, -2},
                          {2147483647, 200, 40, 20}, {-2147483647 - 1, 0, 0, 0}};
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

namespace {

// The named measures of one eye, computed one by one from the region measures.
struct EyeRef {
  double TEN, TWO, OUT, IN, TR, SUR, BRC, BRP, BTR, URC, URP, UTR;
  Box E, S, Bk, Uk, tr, sur, btr, utr;
};

EyeRef eyeRef(const uint8_t* A, const uint8_t* B, const Box& E) {
  EyeRef r;
  r.E = E;
  EyeChange c;
  EXPECT_TRUE(EyeRegionChange(E, A, B, 640, 480, c));
  r.TEN = 100 * c.o1, r.TWO = 100 * c.o2, r.OUT = 1000 * c.o3, r.IN = 1000 * c.o4;
  double d, o1, o2;
  EXPECT_TRUE(TrackRegion(E, A, B, 640, 480, d, r.tr));
  r.TR = 100 * d;
  r.S = MakeCentredBox(E, 0.6, 640, 480, 1.6);
  EXPECT_TRUE(TrackEyeSurround(E, r.S, A, B, 640, 480, d, r.sur));
  r.SUR = 100 * d;
  int hb = int(0.6 * (E.x1 - E.x0) + 0.5), b = std::max(E.y0 - (hb >> 2), 0);
  r.Bk = Box{E.x0, std::max(b - hb, 0), E.x1, b};
  int hu = int(0.8 * (E.x1 - E.x0) + 0.5), t = std::min(E.y1 + (hu >> 2), 480);
  r.Uk = Box{E.x0, t, E.x1, std::min(t + hu, 480)};
  EXPECT_TRUE(RegionChange(r.Bk, 18, A, B, 640, 480, o1, o2));
  r.BRC = 100 * o1, r.BRP = 1000 * o2;
  EXPECT_TRUE(TrackRegion(r.Bk, A, B, 640, 480, d, r.btr));
  r.BTR = 100 * d;
  EXPECT_TRUE(RegionChange(r.Uk, 24, A, B, 640, 480, o1, o2));
  r.URC = 100 * o1, r.URP = 1000 * o2;
  EXPECT_TRUE(TrackRegion(r.Uk, A, B, 640, 480, d, r.utr));
  r.UTR = 100 * d;
  return r;
}

}  // namespace

// The vector's order is part of the model format: each index holds its named measure.
TEST(NictoraBlink, FeatureOrderOfTheModelFormat) {
  auto A = noise(640, 480, 5);
  // The current frame: the previous one moved by (2, 1) with its own noise added, so
  // that every measure takes a different value.
  std::vector<uint8_t> B(A.size());
  std::mt19937 rng(6);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      B[size_t(y) * 640 + x] = uint8_t((A[size_t(std::max(y - 1, 0)) * 640 + std::max(x - 2, 0)] + rng() % 24) % 256);
  Box e1, e2;
  ASSERT_TRUE(MakeEyeBox(260, 200, 50, 25, 0.6, 640, 480, e1));
  ASSERT_TRUE(MakeEyeBox(372, 206, 54, 27, 0.6, 640, 480, e2));
  double F[100];
  ASSERT_TRUE(ComputeBlinkFeatures(A.data(), B.data(), 640, 480, e1, e2, F));
  const EyeRef a = eyeRef(A.data(), B.data(), e1), b = eyeRef(A.data(), B.data(), e2);
  Box M, mb;
  ASSERT_TRUE(BridgeBox(e1, e2, 640, 480, M));
  double o1, o2, d;
  ASSERT_TRUE(RegionChange(M, 18, A.data(), B.data(), 640, 480, o1, o2));
  ASSERT_TRUE(TrackRegion(M, A.data(), B.data(), 640, 480, d, mb));
  const double MRC = 100 * o1, MRP = 1000 * o2, MTR = 100 * d;
  auto mean = [](double x1, double x2) { return (x2 + x1) * 0.5; };
  auto r = [](double x, double y) { return x / (y + 0.5); };
  const double mTWO = mean(a.TWO, b.TWO), mIN = mean(a.IN, b.IN), mTR = mean(a.TR, b.TR), mTEN = mean(a.TEN, b.TEN),
               mOUT = mean(a.OUT, b.OUT), mSUR = mean(a.SUR, b.SUR), mBRC = mean(a.BRC, b.BRC),
               mBTR = mean(a.BTR, b.BTR), mBRP = mean(a.BRP, b.BRP), mURC = mean(a.URC, b.URC),
               mURP = mean(a.URP, b.URP), mUTR = mean(a.UTR, b.UTR);
  const double expect[68] = {a.TEN,
                             a.TWO,
                             a.OUT,
                             a.IN,
                             a.TR,
                             a.BRC,
                             a.BRP,
                             a.BTR,
                             a.SUR,  // 0-8
                             b.TEN,
                             b.TWO,
                             b.OUT,
                             b.IN,
                             b.TR,
                             b.SUR,
                             b.BRC,
                             b.BRP,
                             b.BTR,  // 9-17
                             MRC,
                             MTR,
                             a.URC,
                             a.URP,
                             a.UTR,
                             b.URC,
                             b.URP,
                             b.UTR,  // 18-25
                             mTWO,
                             mIN,
                             mTR,
                             mTEN,
                             mOUT,
                             mSUR,
                             mBRC,
                             mBTR,
                             mBRP,
                             mURC,
                             mURP,
                             mUTR,  // 26-37
                             r(a.TWO, a.TEN),
                             r(b.TWO, b.TEN),
                             r(mTWO, mTEN),
                             r(a.IN, a.OUT),
                             r(b.IN, b.OUT),
                             r(mIN, mOUT),
                             r(a.TR, a.SUR),
                             r(b.TR, b.SUR),
                             r(mTR, mSUR),
                             r(a.TWO, a.BRC),
                             r(b.TWO, b.BRC),
                             r(mTWO, mBRC),
                             r(a.IN, a.BRP),
                             r(b.IN, b.BRP),
                             r(mIN, mBRP),
                             r(a.TR, a.BTR),
                             r(b.TR, b.BTR),
                             r(mTR, mBTR),
                             r(a.TWO, a.URC),
                             r(b.TWO, b.URC),
                             r(mTWO, mURC),
                             r(a.IN, a.URP),
                             r(b.IN, b.URP),
                             r(mIN, mURP),
                             r(a.TR, a.UTR),
                             r(b.TR, b.UTR),
                             r(mTR, mUTR),
                             r(mTWO, MRC),
                             r(mIN, MRP),
                             r(mTR, MTR)};  // 38-67
  for (int i = 0; i < 68; ++i) EXPECT_DOUBLE_EQ(F[i], expect[i]) << "feature " << i;
  // Motion pairs: length difference over the eye distance and the cosine of the angles.
  auto centre = [](const Box& x) { return std::pair<int, int>{(x.x0 + x.x1 + 1) >> 1, (x.y0 + x.y1 + 1) >> 1}; };
  auto vec = [&](const Box& tracked, const Box& ref) {
    auto [tx, ty] = centre(tracked);
    auto [rx, ry] = centre(ref);
    int dx = rx - tx, dy = ry - ty;
    double A = dx > 0   ? std::atan(double(dy) / dx)
               : dx < 0 ? std::atan(double(dy) / dx) + 3.1415926536
                        : (dy == 0  ? 0.0
                           : dy > 0 ? 1.5707963268
                                    : 4.7123889804);
    return std::pair<double, double>{std::sqrt(double(dx * dx + dy * dy)), A};
  };
  auto [c1x, c1y] = centre(e1);
  auto [c2x, c2y] = centre(e2);
  const double D = std::sqrt(double((c2x - c1x) * (c2x - c1x) + (c2y - c1y) * (c2y - c1y)));
  auto ve = [&](const EyeRef& k) { return vec(k.tr, k.E); };
  auto vs = [&](const EyeRef& k) { return vec(k.sur, k.S); };
  auto vb = [&](const EyeRef& k) { return vec(k.btr, k.Bk); };
  auto vu = [&](const EyeRef& k) { return vec(k.utr, k.Uk); };
  std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> pairs;
  for (const EyeRef* k : {&a, &b}) {
    pairs.push_back({ve(*k), vs(*k)});
    pairs.push_back({ve(*k), vb(*k)});
    pairs.push_back({ve(*k), vu(*k)});
    pairs.push_back({vb(*k), vs(*k)});
    pairs.push_back({vu(*k), vs(*k)});
    pairs.push_back({vu(*k), vb(*k)});
  }
  pairs.push_back({ve(a), ve(b)});
  pairs.push_back({vs(a), vs(b)});
  pairs.push_back({vu(a), vu(b)});
  pairs.push_back({vb(a), vb(b)});
  for (size_t p = 0; p < pairs.size(); ++p) {
    EXPECT_DOUBLE_EQ(F[68 + 2 * p], std::fabs(pairs[p].first.first - pairs[p].second.first) / D)
        << "feature " << 68 + 2 * p;
    EXPECT_DOUBLE_EQ(F[69 + 2 * p], std::cos(pairs[p].first.second - pairs[p].second.second))
        << "feature " << 69 + 2 * p;
  }
  // The measures differ from each other, so exchanging two of them cannot go unseen.
  int equalPairs = 0;
  for (int i = 0; i < 26; ++i)
    for (int j = i + 1; j < 26; ++j) equalPairs += F[i] == F[j];
  EXPECT_EQ(equalPairs, 0);
}
