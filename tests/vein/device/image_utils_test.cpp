// Image utility exports, called through the shared library.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "DigivasDevice.h"

TEST(ImageUtils, VgaReduction) {
  std::vector<uint8_t> src(640 * 480, 0), dst(320 * 240, 0xEE);
  src[0] = 1;
  src[1] = 2;
  src[640] = 3;
  src[641] = 4;
  for (int i = 0; i < 4; ++i) src[(478 + i / 2) * 640 + 638 + i % 2] = 255;
  kvlLib_VGA2QVGA(src.data(), dst.data());
  EXPECT_EQ(dst[0], 2);  // 10 / 4 truncated
  EXPECT_EQ(dst[1], 0);
  EXPECT_EQ(dst[320 * 240 - 1], 255);
  kvlLib_VGA2QVGA(nullptr, dst.data());
  kvlLib_VGA2QVGA(src.data(), nullptr);
}

TEST(ImageUtils, SxgaReductionUsesMiddleRowsAndColumns) {
  std::vector<uint8_t> src(1280 * 1024, 0), dst(320 * 240, 0xEE);
  // Output (0, 0) reads rows 32 and 33, columns 1 and 2 only.
  for (int r = 0; r < 36; ++r)
    for (int c = 0; c < 4; ++c) src[r * 1280 + c] = 200;
  src[32 * 1280 + 1] = 10;
  src[32 * 1280 + 2] = 20;
  src[33 * 1280 + 1] = 30;
  src[33 * 1280 + 2] = 41;
  kvlLib_SXGA2QVGA(src.data(), dst.data());
  EXPECT_EQ(dst[0], (10 + 20 + 30 + 41) / 4);
  // Rows 992..1023 are not used.
  std::fill(src.begin() + 992 * 1280, src.end(), 255);
  kvlLib_SXGA2QVGA(src.data(), dst.data());
  EXPECT_EQ(dst[320 * 240 - 1], 0);
  src[(4 * 239 + 32) * 1280 + 4 * 319 + 1] = 255;
  kvlLib_SXGA2QVGA(src.data(), dst.data());
  EXPECT_EQ(dst[320 * 240 - 1], 63);
}

TEST(ImageUtils, SegmentCopiesInsideTheWorkingImageOnly) {
  std::vector<uint8_t> src(320 * 240);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> dst(320 * 240, 0xEE);
  kvlLib_Segment(src.data(), dst.data(), 10, 20, 3, 2);
  EXPECT_EQ(dst[0], src[20 * 320 + 10]);
  EXPECT_EQ(dst[2], src[20 * 320 + 12]);
  EXPECT_EQ(dst[3], src[21 * 320 + 10]);
  EXPECT_EQ(dst[6], 0xEE);
  kvlLib_Segment(src.data(), dst.data(), 0, 0, 320, 240);
  EXPECT_EQ(dst, src);
  struct Bad {
    int x, y, w, h;
  } bad[] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {311, 0, 10, 10},       {0, 231, 10, 10},
             {0, 0, 0, 5},    {0, 0, 5, -1},   {2147483600, 0, 100, 1}};
  for (const Bad& b : bad) {
    std::vector<uint8_t> out(64, 0xEE);
    kvlLib_Segment(src.data(), out.data(), b.x, b.y, b.w, b.h);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << b.x << "," << b.y << "," << b.w << "," << b.h;
  }
}

TEST(ImageUtils, HistogramAverageDynamic) {
  std::vector<uint8_t> px(100, 7);
  int32_t hist[256];
  std::fill(hist, hist + 256, 99);
  kvlLib_Histogram(px.data(), hist, 100);
  EXPECT_EQ(hist[7], 100);
  EXPECT_EQ(std::accumulate(hist, hist + 256, 0), 100);
  EXPECT_EQ(kvlLib_Average(hist, 100), 7);
  EXPECT_EQ(kvlLib_Average(hist, 0), 0);
  EXPECT_EQ(kvlLib_Average(nullptr, 100), 0);
  int32_t empty[256] = {};
  EXPECT_EQ(kvlLib_Average(empty, 100), 0);  // no level reaches 50
  kvlLib_Histogram(px.data(), hist, 0);
  EXPECT_EQ(std::accumulate(hist, hist + 256, 0), 0);
  hist[3] = 5;
  kvlLib_Histogram(nullptr, hist, 10);
  EXPECT_EQ(hist[3], 5);

  const uint8_t two[] = {10, 30};
  EXPECT_EQ(kvlLib_Dynamic(two, 2, 25), 10);
  EXPECT_EQ(kvlLib_Dynamic(two, 0, 25), 0);
  EXPECT_EQ(kvlLib_Dynamic(two, -1, 25), 0);
  EXPECT_EQ(kvlLib_Dynamic(nullptr, 2, 25), 0);
}

TEST(ImageUtils, BayerPhases) {
  std::vector<uint8_t> img(64 * 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) img[y * 64 + x] = (y % 2 == 0) ? 200 : 50;
  // The window starts at row 16, column 16; mark just outside it.
  img[15 * 64 + 16] = 0;
  int32_t m00 = -1, m01 = -1, m10 = -1, m11 = -1;
  kvlLib_Bayer(img.data(), 64, 64, &m00, &m01, &m10, &m11);
  EXPECT_EQ(m00, 200);
  EXPECT_EQ(m01, 200);
  EXPECT_EQ(m10, 50);
  EXPECT_EQ(m11, 50);
  // Windows that do not fit and null outputs leave everything alone.
  m00 = -1;
  kvlLib_Bayer(img.data(), 31, 64, &m00, &m01, &m10, &m11);
  kvlLib_Bayer(img.data(), 64, 2, &m00, &m01, &m10, &m11);
  kvlLib_Bayer(nullptr, 64, 64, &m00, &m01, &m10, &m11);
  kvlLib_Bayer(img.data(), 64, 64, nullptr, &m01, &m10, &m11);
  EXPECT_EQ(m00, -1);
}

TEST(ImageUtils, EnhanceArithmetic) {
  struct Case {
    uint8_t level;
    uint8_t inner;
  } cases[] = {{128, 128}, {200, 182}, {0, 32}};
  for (const Case& tc : cases) {
    std::vector<uint8_t> img(64 * 48, tc.level);
    kvlLib_Enhance(img.data(), 64, 48);
    EXPECT_EQ(img[24 * 64 + 32], tc.inner) << int(tc.level);
    EXPECT_EQ(img[16 * 64 + 16], tc.inner);
    EXPECT_EQ(img[31 * 64 + 47], tc.inner);  // last inner pixel (y < 32, x < 48)
    EXPECT_EQ(img[15 * 64 + 16], tc.level);  // outside the inner region
    EXPECT_EQ(img[32 * 64 + 47], tc.level);
    EXPECT_EQ(img[16 * 64 + 48], tc.level);
  }
  // 5M - 4N + (128 - N)/4 = 300 -> 44: N = 0 (dark surround), M = 60 (bright 4 x 4 spot).
  std::vector<uint8_t> img(64 * 64, 0);
  for (int y = 30; y < 34; ++y)
    for (int x = 30; x < 34; ++x) img[y * 64 + x] = 60;
  kvlLib_Enhance(img.data(), 64, 64);
  // At (32, 32): M = 60, N = 16 * 60 / 256 = 3 -> 31 + 300 - 12 = 319 -> 63.
  EXPECT_EQ(img[32 * 64 + 32], (31 + 300 - 12) & 0xFF);
  // Too small: unchanged.
  std::vector<uint8_t> small(32 * 100, 9);
  kvlLib_Enhance(small.data(), 32, 100);
  kvlLib_Enhance(small.data(), 100, 32);
  kvlLib_Enhance(nullptr, 100, 100);
  kvlLib_Enhance(small.data(), -100, -32);
  EXPECT_EQ(small, std::vector<uint8_t>(32 * 100, 9));
}

// Computes the result from its defining sums directly for one pixel of a random picture.
TEST(ImageUtils, EnhanceMatchesDirectSums) {
  const int w = 50, h = 40;
  std::vector<uint8_t> img(w * h);
  uint32_t s = 12345;
  for (auto& p : img) {
    s = s * 1103515245u + 12345u;
    p = static_cast<uint8_t>(s >> 16);
  }
  std::vector<uint8_t> orig = img;
  kvlLib_Enhance(img.data(), w, h);
  for (int y = 16; y < h - 16; ++y)
    for (int x = 16; x < w - 16; ++x) {
      int big = 0, small = 0;
      for (int yy = y - 8; yy < y + 8; ++yy)
        for (int xx = x - 8; xx < x + 8; ++xx) big += orig[yy * w + xx];
      for (int yy = y - 2; yy < y + 2; ++yy)
        for (int xx = x - 2; xx < x + 2; ++xx) small += orig[yy * w + xx];
      int n = big / 256, m = small / 16;
      int v = (128 - n) / 4 + 5 * m - 4 * n;
      ASSERT_EQ(img[y * w + x], static_cast<uint8_t>(v & 0xFF)) << y << "," << x;
    }
}
