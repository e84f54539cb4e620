#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "resample.h"

using namespace pupil;

namespace {
std::vector<uint8_t> ramp(int w, int h) {
  std::vector<uint8_t> v(size_t(w * h));
  for (int i = 0; i < w * h; ++i) v[size_t(i)] = uint8_t((i * 7) % 251);
  return v;
}
}  // namespace

TEST(Warp, UnitScaleCopiesTheRegion) {
  const std::vector<uint8_t> src = ramp(40, 30);
  for (int type : {kWarpNearest, kWarpAreaMean}) {
    std::vector<uint8_t> out(10 * 8);
    // Output centre (5, 4) on source point (20, 12): output (j, i) is source (15 + j, 8 + i).
    EXPECT_EQ(RotateScaleCrop(out.data(), 10, 8, 5, 4, src.data(), 40, 30, 20, 12, 0.0f, 1.0f, 1.0f, 1, type), 0);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 10; ++j) ASSERT_EQ(out[size_t(i * 10 + j)], src[size_t((8 + i) * 40 + 15 + j)]) << type;
  }
}

TEST(Warp, AreaMeanBoxesAndTheRightEdge) {
  // Scale 2.6 rounds to 3 x 3 boxes; source column x holds the value x.
  const int W = 10, H = 9;
  std::vector<uint8_t> src(size_t(W * H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) src[size_t(y * W + x)] = uint8_t(x * 10);
  std::vector<uint8_t> out(2);
  // A = 2.6, C = 0: output j samples from rx = trunc(2.6 j + 0.5); j = 0 -> columns 0-2.
  EXPECT_EQ(WarpImage(2.6, 0, 0, 0, out.data(), 1, 1, src.data(), W, H, 0, 0, 1, kWarpAreaMean), 0);
  EXPECT_EQ(out[0], 10);  // mean of 0, 10, 20
  // Box starting at column 8 is cut at the edge: mean of columns 8 and 9 only.
  EXPECT_EQ(WarpImage(2.6, 0, 8, 0, out.data(), 1, 1, src.data(), W, H, 0, 0, 1, kWarpAreaMean), 0);
  EXPECT_EQ(out[0], 85);
}

TEST(Warp, WindowOutsideTheSourceIsZeroAndCounted) {
  const std::vector<uint8_t> src = ramp(20, 20);
  std::vector<uint8_t> out(6 * 5, 99);
  for (int type : {kWarpNearest, kWarpBilinear, kWarpAreaMean}) {
    EXPECT_EQ(RotateScaleCrop(out.data(), 6, 5, 3, 2, src.data(), 20, 20, -100, 500, 0.0f, 1.0f, 1.0f, 1, type), 30);
    EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0), 0);
  }
}

TEST(Warp, UnsampleableCallsReportFailure) {
  const std::vector<uint8_t> src = ramp(20, 20);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(RotateScaleCrop(out.data(), 4, 4, 2, 2, src.data(), 20, 20, 5, 5, 0, 1, 1, 1, 3), -1);
  EXPECT_EQ(RotateScaleCrop(out.data(), 4, 4, 2, 2, src.data(), 20, 20, 5, 5, 0, 1, 0.0f, 1, 2), -1);
  EXPECT_EQ(RotateScaleCrop(out.data(), 4, 4, 2, 2, src.data(), 20, 20, 5, 5, 0, 1, -1.0f, 1, 2), -1);
  EXPECT_EQ(RotateScaleCrop(out.data(), 4, 4, 2, 2, src.data(), 20, 20, 5, 5, NAN, 1, 1, 1, 2), -1);
  EXPECT_EQ(RotateScaleCrop(out.data(), 4, 4, 2, 2, nullptr, 20, 20, 5, 5, 0, 1, 1, 1, 2), -1);
  EXPECT_EQ(RotateScaleCrop(out.data(), 0, 4, 2, 2, src.data(), 20, 20, 5, 5, 0, 1, 1, 1, 2), -1);
  // A huge scale samples nothing outside the source either.
  EXPECT_GE(RotateScaleCrop(out.data(), 4, 4, 2, 2, src.data(), 20, 20, 5, 5, 0, 1, 1e30f, 1, 0), 0);
}

TEST(Warp, BilinearRoundsHalvesAway) {
  const uint8_t src[4] = {0, 1, 0, 1};  // 2 x 2
  uint8_t out = 0;
  EXPECT_EQ(WarpImage(1, 0, 0.5, 0, &out, 1, 1, src, 2, 2, 0, 0, 1, kWarpBilinear), 0);
  EXPECT_EQ(out, 1);  // 0.5 -> 1
}

TEST(Resize, FixedPointSteps) {
  // 40 x 48 to 32 x 38: steps 320 and 323. On a flat image each output is the grey value
  // times the truncated weights' sum (at most 256, at least 253) shifted down by 8.
  std::vector<uint8_t> src(40 * 48, 200), dst(32 * 38);
  ASSERT_TRUE(ResizeBilinear(src.data(), dst.data(), 40, 48, 32, 38));
  for (int i = 0; i < 38; ++i)
    for (int j = 0; j < 32; ++j) {
      const int fx = (j * 320) & 255, fy = (i * 323) & 255;
      const int w =
          (((256 - fx) * (256 - fy)) >> 8) + ((fx * (256 - fy)) >> 8) + (((256 - fx) * fy) >> 8) + ((fx * fy) >> 8);
      ASSERT_EQ(dst[size_t(i * 32 + j)], (200 * w) >> 8) << i << "," << j;
      ASSERT_GE(dst[size_t(i * 32 + j)], 197);
    }
  EXPECT_EQ(dst[0], 200);
  std::vector<uint8_t> white(40 * 48, 255);
  ASSERT_TRUE(ResizeBilinear(white.data(), dst.data(), 40, 48, 32, 38));
  EXPECT_EQ(*std::max_element(dst.begin(), dst.end()), 255);
  // Column ramp: output column j samples at 320 j / 256 = 1.25 j.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 40; ++x) src[size_t(y * 40 + x)] = uint8_t(x * 4);
  ASSERT_TRUE(ResizeBilinear(src.data(), dst.data(), 40, 48, 32, 38));
  EXPECT_EQ(dst[4], 20);  // 5.0 x 4
  EXPECT_EQ(dst[1], 5);   // 1.25 x 4 = 5.0 (192 x 0 + 64 x 4) >> 8 = 1 ... weights: (192 * 4 + 64 * 8) >> 8 = 5
  EXPECT_FALSE(ResizeBilinear(src.data(), dst.data(), 1, 48, 32, 38));
  EXPECT_FALSE(ResizeBilinear(src.data(), dst.data(), 40, 48, 0, 38));
}

TEST(Resize, StrideVersionUsesTheRowLengths) {
  std::vector<uint8_t> src(8 * 4, 0), dst(8 * 2, 77);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src[size_t(y * 8 + x)] = 100;
  ASSERT_TRUE(ResizeBilinearStride(src.data(), dst.data(), 4, 4, 8, 2, 2, 8));
  EXPECT_EQ(dst[0], 100);
  EXPECT_EQ(dst[9], 100);
  EXPECT_EQ(dst[2], 77);  // beyond the destination width: untouched
}

TEST(Copies, SubImageAndRows) {
  const std::vector<uint8_t> src = ramp(10, 6);
  std::vector<uint8_t> dst(4 * 3);
  EXPECT_FALSE(CopySubImage(dst.data(), 4, 2, src.data(), 10, 6, 1, 1, 5, 4, 1));  // rows != y1 - y0
  ASSERT_TRUE(CopySubImage(dst.data(), 4, 3, src.data(), 10, 6, 1, 1, 5, 4, 1));
  EXPECT_EQ(dst[0], src[11]);
  EXPECT_EQ(dst[11], src[3 * 10 + 4]);
  EXPECT_FALSE(CopySubImage(dst.data(), 4, 3, src.data(), 10, 6, 7, 1, 11, 4, 1));  // past the right edge
  EXPECT_FALSE(CopySubImage(dst.data(), 4, 3, src.data(), 10, 6, 1, 4, 5, 7, 1));   // past the bottom
  std::vector<uint8_t> rows(8 * 2, 5);
  EXPECT_FALSE(CopyImageRows(rows.data(), src.data(), 0, 2, 8));
  EXPECT_FALSE(CopyImageRows(rows.data(), src.data(), 4, 2, 0));
  EXPECT_FALSE(CopyImageRows(nullptr, src.data(), 4, 2, 8));
  ASSERT_TRUE(CopyImageRows(rows.data(), src.data(), 4, 2, 8));
  EXPECT_EQ(rows[8], src[4]);
  EXPECT_EQ(rows[4], 5);
}

TEST(Downscale, Factors) {
  struct Case {
    int w, h, f;
  };
  const Case cases[] = {{640, 480, 2}, {640, 400, 1}, {1280, 960, 4},   {2592, 1944, 8},
                        {632, 479, 1}, {320, 240, 1}, {6000, 6000, 16}, {0, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(GetDownscaleFactor(c.w, c.h), c.f) << c.w << " x " << c.h;
}

TEST(Rects, ClampExpandAndMapBack) {
  Rect r{-5, 3, 50, 200};
  EXPECT_TRUE(ClampRect(&r, 0, 0, 40, 100));
  EXPECT_EQ(r.x0, 0);
  EXPECT_EQ(r.x1, 40);
  EXPECT_EQ(r.y1, 100);
  Rect out{-30, -30, -10, -10};
  EXPECT_FALSE(ClampRect(&out, 0, 0, 40, 100));
  const Rect e = ExpandRect(1.5, 1.2, Rect{100, 100, 124, 132});
  EXPECT_EQ(e.x0, 94);
  EXPECT_EQ(e.y0, 97);
  EXPECT_EQ(e.x1, 130);
  EXPECT_EQ(e.y1, 135);
  const Rect same = ExpandRect(1.0, 1.0, Rect{1, 2, 3, 4});
  EXPECT_EQ(same.x1, 3);
  // Window (0, 0)-(24, 32) of an 80 x 48 band at 1.25 image pixels per band pixel.
  const Rect m = RotatedRectBounds(Rect{0, 0, 24, 32}, 40, 24, 160, 96, 1.25f);
  EXPECT_EQ(m.x0, 160 - 50);
  EXPECT_EQ(m.y0, 96 - 30);
  EXPECT_EQ(m.x1, 160 + int(1.25 * (23 - 40)) + 1);
  EXPECT_EQ(m.y1, 96 + int(1.25 * (31 - 24)) + 1);
}
