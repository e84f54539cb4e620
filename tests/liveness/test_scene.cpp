// Scene checks: face brightness, photo and screen edges, background motion.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "nictora_internal.h"

using namespace nictora;

TEST(NictoraScene, BrightnessOverTheInnerFace) {
  std::vector<uint8_t> f(640 * 480, 0);
  // Rows 120..286, columns 140..267 are 100; one pixel just outside is 255.
  for (int y = 120; y <= 286; ++y)
    for (int x = 140; x <= 267; ++x) f[size_t(y) * 640 + x] = 100;
  f[size_t(287) * 640 + 200] = 255;
  f[size_t(200) * 640 + 268] = 255;
  EXPECT_FLOAT_EQ(MeasureFaceBrightness(f.data(), 640, 480, FaceInput{100, 80, 300, 320}), 100.0f);
}

TEST(NictoraScene, BrightnessOfEmptyOrOutsideFacesIsNaN) {
  std::vector<uint8_t> f(640 * 480, 50);
  EXPECT_TRUE(std::isnan(MeasureFaceBrightness(f.data(), 640, 480, FaceInput{100, 100, 100, 200})));
  EXPECT_TRUE(std::isnan(MeasureFaceBrightness(f.data(), 640, 480, FaceInput{700, 100, 900, 300})));
  EXPECT_TRUE(std::isnan(MeasureFaceBrightness(f.data(), 640, 480, FaceInput{300, 200, 100, 100})));
  EXPECT_EQ(MeasureFaceBrightness(nullptr, 640, 480, FaceInput{100, 80, 300, 320}), 0.0f);
  // A face partly outside is measured on its pixels inside the frame.
  EXPECT_FLOAT_EQ(MeasureFaceBrightness(f.data(), 640, 480, FaceInput{-100, -100, 200, 200}), 50.0f);
}

TEST(NictoraScene, MotionRules) {
  const float nan = std::nanf("");
  struct Case {
    float r[4];
    bool motion;
  };
  const Case cases[] = {
      {{0.5f, 0.3f, 0.0f, 0.2f}, true},      // changed 3, max 0.3, min 0
      {{0.5f, 0.12f, 0.12f, 0.12f}, false},  // changed 4 but max 0.12
      {{0.5f, 0.45f, 0.2f, 0.2f}, true},     // max > 0.4
      {{0.5f, 0.3f, 0.2f, 0.2f}, false},     // max/min = 1.5
      {{0.5f, 0.9f, 0.9f, 0.05f}, true},
      {{0.0f, 0.9f, 0.9f, 0.05f}, false},  // only two changed
      {{0.5f, 0.9f, 0.9f, nan}, true},
      {{0.5f, 0.9f, nan, nan}, false},  // a region without pixels never counts
      {{0.5f, 0.9f, nan, 0.3f}, true},
      // Each threshold from both sides.
      {{0.5f, 0.41f, 0.2f, 0.2f}, true},  // max just above 0.4 (max/min only 2.05)
      {{0.5f, 0.39f, 0.2f, 0.2f}, false},
      {{0.5f, 0.16f, 0.0f, 0.12f}, true},  // max just above 0.15 with min 0
      {{0.5f, 0.14f, 0.0f, 0.12f}, false},
      {{0.5f, 0.3f, 0.074f, 0.3f}, true},   // max/min 4.05
      {{0.5f, 0.3f, 0.076f, 0.3f}, false},  // max/min 3.95
      {{0.11f, 0.9f, 0.9f, 0.05f}, true},   // a region counts as changed above 0.1
      {{0.09f, 0.9f, 0.9f, 0.05f}, false},
      {{0.9f, 0.3f, 0.3f, 0.3f}, false},  // the upper-left ratio never enters max
  };
  for (const Case& c : cases) EXPECT_EQ(MotionFromRatios(c.r), c.motion) << c.r[0] << " " << c.r[1] << " " << c.r[2];
}

TEST(NictoraScene, MotionRegionsBesideTheFace) {
  std::vector<uint8_t> a(640 * 480, 100), b = a;
  // Change columns 0..39 only: a face with left edge 40 uses them for both left regions.
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 40; ++x) b[size_t(y) * 640 + x] = 200;
  float r[4];
  SceneMotionRatios(b.data(), a.data(), 640, 480, FaceInput{40, 100, 300, 400}, r);
  EXPECT_FLOAT_EQ(r[0], 1.0f);
  EXPECT_FLOAT_EQ(r[1], 1.0f);
  EXPECT_FLOAT_EQ(r[2], 0.0f);
  EXPECT_FLOAT_EQ(r[3], 0.0f);
  // A face touching the right border: inverted right range has ratio 0.
  SceneMotionRatios(b.data(), a.data(), 640, 480, FaceInput{300, 100, 700, 400}, r);
  EXPECT_EQ(r[2], 0.0f);
  // A face at the top: the upper regions have no rows, so no ratio.
  SceneMotionRatios(b.data(), a.data(), 640, 480, FaceInput{100, 0, 300, 400}, r);
  EXPECT_TRUE(std::isnan(r[0]));
  // Missing frames give 0 everywhere.
  SceneMotionRatios(nullptr, a.data(), 640, 480, FaceInput{100, 100, 300, 400}, r);
  for (float v : r) EXPECT_EQ(v, 0.0f);
}

TEST(NictoraScene, MotionCountsPixelsThatDifferByMoreThanThirty) {
  std::vector<uint8_t> a(640 * 480, 100);
  for (int step : {30, 31, -30, -31}) {
    std::vector<uint8_t> b(640 * 480, uint8_t(100 + step));
    float r[4];
    SceneMotionRatios(b.data(), a.data(), 640, 480, FaceInput{220, 140, 420, 380}, r);
    for (float v : r) EXPECT_EQ(v, std::abs(step) > 30 ? 1.0f : 0.0f) << step;
  }
}

TEST(NictoraScene, WholeBackgroundMovingIsMotion) {
  std::vector<uint8_t> a(640 * 480, 60), b(640 * 480, 160);
  EXPECT_TRUE(DetectSceneMotion(b.data(), a.data(), 640, 480, FaceInput{220, 140, 420, 380}));
  EXPECT_FALSE(DetectSceneMotion(a.data(), a.data(), 640, 480, FaceInput{220, 140, 420, 380}));
}

namespace {

// A grey frame with two bright bands of `width` pixels drawn as lines at the given angles
// (degrees from the horizontal), left and right of a face at 220..420 x 100..380.
cv::Mat sideLines(double leftDeg, double rightDeg, int leftX = 150, int rightX = 490) {
  cv::Mat m(480, 640, CV_8UC1, cv::Scalar(40));
  auto draw = [&](double deg, int x) {
    double a = deg * CV_PI / 180;
    double dx = std::cos(a) * 130, dy = std::sin(a) * 130;
    cv::line(m, cv::Point(int(x - dx), int(240 + dy)), cv::Point(int(x + dx), int(240 - dy)), cv::Scalar(230), 3);
  };
  draw(leftDeg, leftX);
  draw(rightDeg, rightX);
  return m;
}

const FaceInput kFace{220, 100, 420, 380};

}  // namespace

TEST(NictoraScene, NearlyParallelSideLinesArePhotoEdges) {
  cv::Mat m = sideLines(89, 93);
  EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), 0);
}

TEST(NictoraScene, SideLinesMustLieWithinElevenAndAQuarterDegreesOfVertical) {
  // Parallel pairs, so only the angle window decides: 90 +- 11.25 degrees.
  const struct {
    double deg;
    int result;
  } cases[] = {{80, 0}, {100, 0}, {78, 1}, {102, 1}};
  for (const auto& c : cases) {
    cv::Mat m = sideLines(c.deg, c.deg);
    EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), c.result) << c.deg;
  }
}

TEST(NictoraScene, SideAnglesMayDifferByAtMostPointOneFive) {
  // 0.15 radians is 8.6 degrees.
  const struct {
    double left, right;
    int result;
  } cases[] = {{86, 94, 0}, {94, 86, 0}, {85, 94, 1}, {94, 85, 1}};
  for (const auto& c : cases) {
    cv::Mat m = sideLines(c.left, c.right);
    EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), c.result) << c.left << " " << c.right;
  }
}

TEST(NictoraScene, SideLinesAtDifferentAnglesAreNot) {
  cv::Mat m = sideLines(80, 100);
  EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), 1);
  // ... unless a bottom line is present.
  cv::line(m, cv::Point(200, 420), cv::Point(440, 420), cv::Scalar(230), 3);
  EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), 0);
}

TEST(NictoraScene, OneSideOrLowContrastIsNotAnEdge) {
  cv::Mat m(480, 640, CV_8UC1, cv::Scalar(40));
  cv::line(m, cv::Point(150, 110), cv::Point(150, 370), cv::Scalar(230), 3);
  EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), 1);
  cv::Mat low(480, 640, CV_8UC1, cv::Scalar(100));
  cv::line(low, cv::Point(150, 110), cv::Point(150, 370), cv::Scalar(170), 3);
  cv::line(low, cv::Point(490, 110), cv::Point(490, 370), cv::Scalar(170), 3);
  EXPECT_EQ(DetectBorderLines(kFace, low.data, 640, 480), 1);  // contrast 70 < 80
  cv::Mat plain(480, 640, CV_8UC1, cv::Scalar(90));
  EXPECT_EQ(DetectBorderLines(kFace, plain.data, 640, 480), 1);
}

TEST(NictoraScene, LineAtTheFrameBorderNeedsNoContrast) {
  // Low-contrast lines; the left one 3 pixels from the frame border.
  cv::Mat m(480, 640, CV_8UC1, cv::Scalar(100));
  cv::line(m, cv::Point(3, 110), cv::Point(3, 370), cv::Scalar(170), 1);
  cv::line(m, cv::Point(490, 110), cv::Point(490, 370), cv::Scalar(230), 3);
  cv::line(m, cv::Point(490, 110), cv::Point(490, 370), cv::Scalar(20), 1);
  EXPECT_EQ(DetectBorderLines(kFace, m.data, 640, 480), 0);
}

TEST(NictoraScene, FacesAtOrBeyondTheFrameEdgeAreSafe) {
  // Vertical edges at x 150 and 490, rows 110..370. Faces that leave no region on one
  // side (or no rows) find no photo edge; the regions are limited to the frame.
  cv::Mat m = sideLines(90, 90);
  const struct {
    FaceInput f;
    int result;
  } cases[] = {{{220, 60, 420, 400}, 0},
               {{0, 0, 640, 480}, 1},
               {{-50, -50, 700, 530}, 1},
               {{0, 100, 200, 380}, 1},
               {{440, 100, 640, 380}, 1},
               {{220, 0, 420, 160}, 1},
               {{220, 300, 420, 480}, 1},
               {{220, 470, 420, 600}, 1},
               {{300, 200, 300, 200}, 1},
               {{420, 380, 220, 100}, 1},
               {{-2147483647, -2147483647, 2147483647, 2147483647}, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(DetectBorderLines(c.f, m.data, 640, 480), c.result) << c.f.left << " " << c.f.top;
    EXPECT_FALSE(DetectSceneMotion(m.data, m.data, 640, 480, c.f));
    float b = MeasureFaceBrightness(m.data, 640, 480, c.f);
    EXPECT_TRUE(std::isnan(b) || (b >= 40.0f && b <= 230.0f));
  }
}
