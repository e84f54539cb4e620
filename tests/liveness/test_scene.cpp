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
      {{0.5f, 0.3f, 0.0f, 0.2f}, true},     // changed 3, max 0.3, min 0
      {{0.5f, 0.12f, 0.12f, 0.12f}, false},  // changed 4 but max 0.12
      {{0.5f, 0.45f, 0.2f, 0.2f}, true},     // max > 0.4
      {{0.5f, 0.3f, 0.2f, 0.2f}, false},     // max/min = 1.5
      {{0.5f, 0.9f, 0.9f, 0.05f}, true},
      {{0.0f, 0.9f, 0.9f, 0.05f}, false},    // only two changed
      {{0.5f, 0.9f, 0.9f, nan}, true},
      {{0.5f, 0.9f, nan, nan}, false},       // a region without pixels never counts
      {{0.5f, 0.9f, nan, 0.3f}, true},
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
  cv::Mat m = sideLines(90, 90);
  const FaceInput faces[] = {{0, 0, 640, 480},      {-50, -50, 700, 530}, {0, 100, 200, 380},  {440, 100, 640, 380},
                             {220, 0, 420, 200},    {220, 300, 420, 480}, {220, 470, 420, 600}, {300, 200, 300, 200},
                             {420, 380, 220, 100},  {-2147483647, -2147483647, 2147483647, 2147483647}};
  for (const FaceInput& f : faces) {
    int r = DetectBorderLines(f, m.data, 640, 480);
    EXPECT_TRUE(r == 0 || r == 1);
    (void)DetectSceneMotion(m.data, m.data, 640, 480, f);
    (void)MeasureFaceBrightness(m.data, 640, 480, f);
  }
}
