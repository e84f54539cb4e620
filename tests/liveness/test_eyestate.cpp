// Eye-state vote: windows, crops, MB-LBP codes and the vote count.
#include <gtest/gtest.h>

#include "nictora_internal.h"

using namespace nictora;

namespace {

Cascade oneLearner(int code, double hit, double miss) {
  Cascade c;
  c.stageCount = 1;
  LutStage st;
  st.weakCount = 1;
  LutWeakLearner w;
  w.feature = 0;
  w.lastBin = 255;
  w.table.assign(256, miss);
  w.table[size_t(code)] = hit;
  st.weak.push_back(w);
  c.stages.push_back(st);
  return c;
}

}  // namespace

TEST(NictoraEyeState, WindowsOfA41PixelBox) {
  Box e;
  ASSERT_TRUE(MakeEyeBox(100, 100, 40, 20, 0.5, 640, 480, e));
  ASSERT_EQ(e.x1 - e.x0 + 1, 41);
  ASSERT_EQ(e.y1 - e.y0 + 1, 20);
  Box s08 = EyeWindow(e, -1, 0, 0), s12 = EyeWindow(e, 1, 0, 0);
  EXPECT_EQ(s08.x1 - s08.x0 + 1, 32);
  EXPECT_EQ(s08.y1 - s08.y0 + 1, 16);
  EXPECT_EQ(s12.x1 - s12.x0 + 1, 49);
  EXPECT_EQ(s12.y1 - s12.y0 + 1, 24);
  EXPECT_EQ(EyeWindow(e, 0, 0, -1).x0 - e.x0, -8);
  EXPECT_EQ(EyeWindow(e, 0, 0, 1).x0 - e.x0, 8);
  EXPECT_EQ(EyeWindow(e, 0, -1, 0).y0 - e.y0, -2);
  EXPECT_EQ(EyeWindow(e, 0, 1, 0).y0 - e.y0, 2);
}

TEST(NictoraEyeState, UniformPatchGivesCode255) {
  uint8_t patch[32 * 16], codes[473];
  std::fill(patch, patch + 512, 77);
  MbLbpCodes(patch, codes);
  for (int i = 0; i < 473; ++i) ASSERT_EQ(codes[i], 255) << i;
}

TEST(NictoraEyeState, CodeBitsFollowTheBlockOrder) {
  // A patch brighter to the right: only the right column of blocks reaches the centre.
  uint8_t patch[32 * 16], codes[473];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) patch[y * 32 + x] = uint8_t(x * 4);
  MbLbpCodes(patch, codes);
  // top-middle (7), bottom-middle (4) equal the centre; middle-right (5), top-right (2),
  // bottom-right (0) are brighter.
  EXPECT_EQ(codes[0], (1 << 7) | (1 << 5) | (1 << 4) | (1 << 2) | 1);
}

TEST(NictoraEyeState, WindowAboveTheFrameIsAllZero) {
  std::vector<uint8_t> frame(640 * 480, 200);
  uint8_t patch[32 * 16];
  EyeWindowPatch(frame.data(), 640, 480, Box{100, -3, 140, 16}, patch);
  for (uint8_t v : patch) ASSERT_EQ(v, 0);
  EyeWindowPatch(frame.data(), 640, 480, Box{-1, 10, 40, 30}, patch);
  for (uint8_t v : patch) ASSERT_EQ(v, 0);
  // Inside the frame, the crop is the frame's value.
  EyeWindowPatch(frame.data(), 640, 480, Box{100, 100, 140, 120}, patch);
  for (uint8_t v : patch) ASSERT_EQ(v, 200);
  // Empty or inverted windows are scored as zero patches.
  EyeWindowPatch(frame.data(), 640, 480, Box{100, 100, 90, 90}, patch);
  for (uint8_t v : patch) ASSERT_EQ(v, 0);
}

TEST(NictoraEyeState, VoteCountsWindowsAboveThreshold) {
  // Uniform windows score 0 (above -3), textured ones -10.
  CBlinkDetection d;
  d.eye1 = oneLearner(255, 0.0, -10.0);
  d.eye2 = oneLearner(255, 0.0, -10.0);
  d.eyesReady = true;
  std::vector<uint8_t> frame(640 * 480, 120);
  // The right half rises steadily to the right: no window there gives code 255.
  for (int y = 0; y < 480; ++y)
    for (int x = 320; x < 640; ++x) frame[size_t(y) * 640 + x] = uint8_t((x - 320) * 255 / 320);
  EyeInput e;
  int both_uniform[8] = {150, 200, 40, 20, 250, 200, 40, 20};
  int one_uniform[8] = {150, 200, 40, 20, 450, 200, 40, 20};
  double mean = 0;
  std::copy(both_uniform, both_uniform + 8, e.v);
  EXPECT_FALSE(DetectEyeState(&d, frame.data(), 640, 480, e, mean));  // 54 above
  EXPECT_DOUBLE_EQ(mean, 0.0);
  std::copy(one_uniform, one_uniform + 8, e.v);
  EXPECT_TRUE(DetectEyeState(&d, frame.data(), 640, 480, e, mean));  // 27 above: positive
  EXPECT_NEAR(mean, -5.0, 1e-9);
  d.eyesReady = false;
  mean = 99;
  EXPECT_FALSE(DetectEyeState(&d, frame.data(), 640, 480, e, mean));
  EXPECT_EQ(mean, 99);
}
