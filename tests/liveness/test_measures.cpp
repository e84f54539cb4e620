// Region measures against brute-force references.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "nictora_internal.h"

using namespace nictora;

namespace {

std::vector<uint8_t> noise(int W, int H, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(W) * H);
  for (auto& x : v) x = uint8_t(rng() % 256);
  return v;
}

// Sample covariance of (x, y, I, Gx, Gy) over a rectangle, computed directly.
std::vector<double> bruteCovariance(const std::vector<uint8_t>& p, int W, const Box& r) {
  std::vector<std::array<double, 5>> v;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) {
      int I = p[size_t(y) * W + x];
      int gx = x > 0 ? std::abs(I - p[size_t(y) * W + x - 1]) : 0;
      int gy = y > 0 ? std::abs(I - p[size_t(y - 1) * W + x]) : 0;
      v.push_back({double(x), double(y), double(I), double(gx), double(gy)});
    }
  double n = double(v.size()), mean[5] = {0};
  for (auto& a : v)
    for (int k = 0; k < 5; ++k) mean[k] += a[size_t(k)] / n;
  std::vector<double> out;
  for (int i = 0; i < 5; ++i)
    for (int j = i; j < 5; ++j) {
      double s = 0;
      for (auto& a : v) s += (a[size_t(i)] - mean[i]) * (a[size_t(j)] - mean[j]);
      out.push_back(s / (n - 1));
    }
  return out;
}

}  // namespace

TEST(NictoraMeasures, MakeCentredBox) {
  struct Case {
    Box in;
    double aspect, f;
    Box out;
  };
  const Case cases[] = {
      {{100, 100, 150, 130}, 0.6, 1.6, {85, 91, 165, 139}},    // g = 40, h = 24, centre (125, 115)
      {{2, 2, 52, 32}, 0.6, 1.6, {0, 0, 80, 48}},              // moved left/top ends become 0
      {{600, 450, 640, 480}, 0.6, 1.6, {588, 446, 640, 480}},  // cut at the frame
  };
  for (const Case& c : cases) EXPECT_EQ(MakeCentredBox(c.in, c.aspect, 640, 480, c.f), c.out);
}

TEST(NictoraMeasures, ChooseReductionFactors) {
  EXPECT_EQ(ChooseReduction(45, 90), 2);
  EXPECT_EQ(ChooseReduction(45, 100), 2);  // |100-90| = 10 beats |100-45| = 55
  EXPECT_EQ(ChooseReduction(27, 60), 2);
  EXPECT_EQ(ChooseReduction(45, 44), 1);
  EXPECT_EQ(ChooseReduction(10, 1000), 8);  // limited to 8
}

TEST(NictoraMeasures, CropResizeBlockMeansOnly) {
  auto img = noise(200, 120, 1);
  Box b{10, 20, 100, 74};  // 90 x 54 -> 45 x 27 by 2 x 2 means
  std::vector<uint8_t> out;
  ASSERT_TRUE(CropResize(img.data(), 200, 120, b, 45, 27, out));
  for (int r = 0; r < 27; ++r)
    for (int c = 0; c < 45; ++c) {
      int s = 0;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) s += img[size_t(20 + 2 * r + y) * 200 + 10 + 2 * c + x];
      ASSERT_EQ(out[size_t(r) * 45 + c], (s + 2) / 4) << r << "," << c;
    }
}

TEST(NictoraMeasures, CropResizeReducesThenInterpolates) {
  auto img = noise(200, 120, 2);
  Box b{0, 0, 100, 60};  // -> 50 x 30 by 2 x 2 means (no offset), then 45 x 27 bilinear
  std::vector<uint8_t> red(50 * 30), out;
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 50; ++c) {
      int s = img[size_t(2 * r) * 200 + 2 * c] + img[size_t(2 * r) * 200 + 2 * c + 1] +
              img[size_t(2 * r + 1) * 200 + 2 * c] + img[size_t(2 * r + 1) * 200 + 2 * c + 1];
      red[size_t(r) * 50 + c] = uint8_t((s + 2) / 4);
    }
  ASSERT_TRUE(CropResize(img.data(), 200, 120, b, 45, 27, out));
  int stepx = 50 * 256 / 45, stepy = 30 * 256 / 27;
  for (int i = 0; i < 27; ++i)
    for (int j = 0; j < 45; ++j) {
      int fy = i * stepy, fx = j * stepx;
      int row = std::min(fy >> 8, 28), col = std::min(fx >> 8, 48), v = fy & 255, u = fx & 255;
      int a = ((256 - v) * (256 - u)) >> 8, bb = ((256 - v) * u) >> 8, c = ((256 - u) * v) >> 8, d = (u * v) >> 8;
      int p = (a * red[size_t(row) * 50 + col] + bb * red[size_t(row) * 50 + col + 1] +
               c * red[size_t(row + 1) * 50 + col] + d * red[size_t(row + 1) * 50 + col + 1]) >>
              8;
      ASSERT_EQ(out[size_t(i) * 45 + j], std::min(p, 255));
    }
}

TEST(NictoraMeasures, CropResizeRefusesBoxesOutsideOrEmpty) {
  auto img = noise(64, 48, 3);
  std::vector<uint8_t> out;
  const Box bad[] = {{-1, 0, 10, 10}, {0, 0, 65, 10}, {0, 0, 10, 49}, {5, 5, 5, 10}, {8, 8, 4, 4}, {0, 0, 1, 1}};
  for (const Box& b : bad) EXPECT_FALSE(CropResize(img.data(), 64, 48, b, 30, 18, out));
  EXPECT_TRUE(CropResize(img.data(), 64, 48, Box{0, 0, 30, 18}, 30, 18, out));  // same size: a copy
  EXPECT_EQ(out[0], img[0]);
}

TEST(NictoraMeasures, CovarianceMatchesBruteForce) {
  auto p = noise(45, 27, 4);
  Layout l = TenRects(27, 8, 6, 37, 20);
  Layout two = TwoHalves(45, 27, Box{8, 6, 37, 20});
  l.insert(l.end(), two.begin(), two.end());
  std::vector<double> d = RegionCovariance(p.data(), 45, 27, l);
  for (size_t r = 0; r < l.size(); ++r) {
    std::vector<double> ref = bruteCovariance(p, 45, l[r]);
    for (int k = 0; k < 15; ++k) EXPECT_NEAR(d[r * 15 + k], ref[size_t(k)], 1e-6 * (1 + std::fabs(ref[size_t(k)])));
  }
}

TEST(NictoraMeasures, DegenerateRectanglesGiveNaN) {
  auto p = noise(10, 10, 5);
  std::vector<double> d = RegionCovariance(p.data(), 10, 10, {Box{3, 3, 4, 4}, Box{5, 5, 5, 9}, Box{-5, -5, 2, 3}});
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_TRUE(std::isnan(d[15]));
  EXPECT_FALSE(std::isnan(d[30]));  // read only inside the patch
}

TEST(NictoraMeasures, DescriptorDistance) {
  double a[3] = {1, -2, 3}, z[3] = {0, 0, 0};
  EXPECT_EQ(DescriptorDistance(a, a, 3), 0.0);
  double d = DescriptorDistance(a, z, 3);
  EXPECT_LT(d, 1.0);
  EXPECT_GT(d, 1.0 - 1e-9);
}

TEST(NictoraMeasures, Layouts) {
  Layout t = TwoHalves(30, 24, Box{0, 0, 30, 24});
  EXPECT_EQ(t[0], (Box{1, 1, 15, 23}));
  EXPECT_EQ(t[1], (Box{15, 1, 29, 23}));
  Layout ten = TenRects(27, 8, 6, 37, 20);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[2], (Box{23, 0, 37, 6}));
  EXPECT_EQ(ten[9], (Box{37, 6, 45, 20}));
  // Together they cover the patch except the eye box, each pixel once.
  int cover = 0;
  for (const Box& b : ten) cover += (b.x1 - b.x0) * (b.y1 - b.y0);
  EXPECT_EQ(cover, 45 * 27 - 29 * 14);
}

TEST(NictoraMeasures, IdenticalFramesChangeNothing) {
  auto f = noise(640, 480, 6);
  EyeChange c;
  ASSERT_TRUE(EyeRegionChange(Box{200, 200, 250, 230}, f.data(), f.data(), 640, 480, c));
  EXPECT_EQ(c.o1, 0.0);
  EXPECT_EQ(c.o2, 0.0);
  EXPECT_EQ(c.o3, 0.0);
  EXPECT_EQ(c.o4, 0.0);
  double o1 = 1, o2 = 1;
  ASSERT_TRUE(RegionChange(Box{200, 150, 250, 180}, 18, f.data(), f.data(), 640, 480, o1, o2));
  EXPECT_EQ(o1, 0.0);
  EXPECT_EQ(o2, 0.0);
}

TEST(NictoraMeasures, SizeAndAspectTests) {
  auto f = noise(640, 480, 7);
  EyeChange c;
  double o1, o2;
  EXPECT_FALSE(EyeRegionChange(Box{200, 200, 220, 212}, f.data(), f.data(), 640, 480, c));  // surround too small
  EXPECT_FALSE(RegionChange(Box{0, 0, 29, 18}, 18, f.data(), f.data(), 640, 480, o1, o2));
  EXPECT_FALSE(RegionChange(Box{0, 0, 30, 30}, 18, f.data(), f.data(), 640, 480, o1, o2));  // aspect 1.0 vs 0.6
  EXPECT_TRUE(RegionChange(Box{0, 0, 30, 18}, 18, f.data(), f.data(), 640, 480, o1, o2));
}

TEST(NictoraMeasures, ChangedPixelRatios) {
  auto a = noise(640, 480, 8);
  // A 30 x 18 box is its own patch, so every frame pixel is one patch pixel.
  const Box r{200, 150, 230, 168};
  for (int y = 150; y < 168; ++y)
    for (int x = 200; x < 230; ++x) a[size_t(y) * 640 + x] = uint8_t(20 + a[size_t(y) * 640 + x] % 180);
  struct Case {
    int leftStep, rightStep;  // change of columns 200..214 and 215..229
    double ratio;
  };
  // A pixel has changed when its values differ by 8 or more, in either direction.
  const Case cases[] = {{8, 7, 0.5}, {7, 7, 0.0}, {8, 8, 1.0}, {40, 0, 0.5}, {-8, -7, 0.5}};
  for (const Case& c : cases) {
    auto b = a;
    for (int y = 150; y < 168; ++y)
      for (int x = 200; x < 230; ++x) {
        uint8_t& p = b[size_t(y) * 640 + x];
        p = uint8_t(int(p) + (x < 215 ? c.leftStep : c.rightStep));
      }
    double o1, o2;
    ASSERT_TRUE(RegionChange(r, 18, a.data(), b.data(), 640, 480, o1, o2));
    EXPECT_DOUBLE_EQ(o2, c.ratio) << c.leftStep << " " << c.rightStep;
    if (c.leftStep != c.rightStep) {
      EXPECT_GT(o1, 0.0);  // the step between the halves changes the texture
    }
  }
}

TEST(NictoraMeasures, RegionSearchMatchesBruteForceAndFindsTheShift) {
  auto P = noise(60, 40, 9);
  const int tw = 30, th = 18;
  Layout l = TwoHalves(tw, th, Box{0, 0, tw, th});
  // Template cut from (13, 9).
  std::vector<uint8_t> T(size_t(tw) * th);
  for (int r = 0; r < th; ++r)
    for (int c = 0; c < tw; ++c) T[size_t(r) * tw + c] = P[size_t(9 + r) * 60 + 13 + c];
  std::vector<double> td = RegionCovariance(T.data(), tw, th, l);
  double dist;
  Box found;
  ASSERT_TRUE(RegionSearch(td, l, tw, th, P.data(), 60, 40, dist, found));
  // Brute force over the same positions (coarse grid then the 8 x 8 neighbourhood).
  CovarianceTables t;
  t.build(P.data(), 60, 40);
  auto at = [&](int x, int y) {
    std::vector<double> d(30);
    for (int k = 0; k < 2; ++k) t.describe(l[size_t(k)], x, y, d.data() + 15 * k);
    return DescriptorDistance(td.data(), d.data(), 30);
  };
  double best = 1e300;
  int bx = 0, by = 0;
  for (int y = 0; y < 40 - th; y += 4)
    for (int x = 0; x < 60 - tw; x += 4)
      if (at(x, y) < best) best = at(x, y), bx = x, by = y;
  int cx = bx, cy = by;
  for (int y = std::max(0, cy - 4); y < std::min(40 - th, cy + 4); ++y)
    for (int x = std::max(0, cx - 4); x < std::min(60 - tw, cx + 4); ++x)
      if (at(x, y) < best) best = at(x, y), bx = x, by = y;
  EXPECT_EQ(found, (Box{bx, by, bx + tw, by + th}));
  EXPECT_DOUBLE_EQ(dist, best);
  EXPECT_EQ(found.x0, 13);
  EXPECT_EQ(found.y0, 9);
  EXPECT_NEAR(dist, 0.0, 1e-9);
}

TEST(NictoraMeasures, SearchPatchNoLargerThanTemplateFails) {
  auto P = noise(30, 18, 10);
  Layout l = TwoHalves(30, 18, Box{0, 0, 30, 18});
  std::vector<double> td = RegionCovariance(P.data(), 30, 18, l);
  double dist;
  Box found;
  EXPECT_FALSE(RegionSearch(td, l, 30, 18, P.data(), 30, 18, dist, found));
}

TEST(NictoraMeasures, TrackRegionFollowsAShift) {
  auto B = noise(640, 480, 11);
  std::vector<uint8_t> A(B.size());
  // The previous frame is the current one moved 4 pixels right and 2 down.
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) A[size_t(y) * 640 + x] = B[size_t(std::max(0, y - 2)) * 640 + std::max(0, x - 4)];
  double dist;
  Box found;
  Box r{300, 200, 360, 236};
  ASSERT_TRUE(TrackRegion(r, A.data(), B.data(), 640, 480, dist, found));
  EXPECT_NEAR(found.x0, r.x0 + 4, 2);
  EXPECT_NEAR(found.y0, r.y0 + 2, 2);
}
