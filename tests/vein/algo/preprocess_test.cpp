// Finger alignment and region mask.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>

#include "preprocess.h"

using namespace digivas;

namespace {

// A bright horizontal finger band with soft edges on a dark background, optionally turned.
cv::Mat bandImage(int top, int bottom, double turnDegrees = 0.0) {
  cv::Mat img(240, 320, CV_8UC1, cv::Scalar(10));
  img.rowRange(top, bottom).setTo(cv::Scalar(160));
  cv::GaussianBlur(img, img, cv::Size(5, 5), 1.0);
  if (turnDegrees != 0.0) {
    const cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(160, 120), turnDegrees, 1.0);
    cv::warpAffine(img, img, M, img.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  }
  return img;
}

}  // namespace

TEST(StretchContrast, SingleLevelGivesZeros) {
  cv::Mat img(20, 30, CV_8UC1, cv::Scalar(77));
  StretchContrast(img, img);
  EXPECT_EQ(cv::countNonZero(img), 0);
}

TEST(StretchContrast, EndsAreLevelsSeenMoreThanTwentyTimes) {
  struct Case {
    int low, high, level, expected;
  };
  // 21 pixels at each end; every other level occurs at most 20 times.
  const Case cases[] = {{10, 200, 200, 255}, {10, 200, 10, 0}, {10, 200, 105, 127},
                        {5, 250, 250, 254},  {5, 250, 4, 0},   {10, 200, 230, 255}};
  for (const Case& c : cases) {
    cv::Mat img(1, 60, CV_8UC1, cv::Scalar(c.low));
    for (int i = 21; i < 42; ++i) img.at<uint8_t>(0, i) = static_cast<uint8_t>(c.high);
    for (int i = 42; i < 60; ++i) img.at<uint8_t>(0, i) = static_cast<uint8_t>(c.level);
    StretchContrast(img, img);
    EXPECT_EQ(img.at<uint8_t>(0, 59), c.expected) << c.low << ".." << c.high << " level " << c.level;
  }
}

TEST(StretchContrast, RefusesOtherDepthsWithTheAssertion) {
  cv::Mat img(4, 4, CV_16UC1, cv::Scalar(3));
  try {
    StretchContrast(img, img);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert);
    EXPECT_EQ(e.err, "src.depth() == CV_8U");
    EXPECT_NE(e.file.find("preprocess"), std::string::npos);
    EXPECT_GT(e.line, 0);  // the assertion's own line, whatever the file's layout
  }
}

TEST(FindFingerMidline, UniformImageHasNoMidpoints) {
  cv::Mat img(240, 320, CV_8UC1, cv::Scalar(90));
  std::vector<cv::Point> pts{{1, 1}};
  FindFingerMidline(img, pts);
  EXPECT_TRUE(pts.empty());
}

TEST(FindFingerMidline, BandGivesItsMiddleRow) {
  const cv::Mat img = bandImage(60, 180);
  std::vector<cv::Point> pts;
  FindFingerMidline(img, pts);
  ASSERT_EQ(pts.size(), 270u);  // columns 10..279
  EXPECT_EQ(pts.front().x, 10);
  for (const cv::Point& p : pts) EXPECT_NEAR(p.y, 119, 1);
}

TEST(FindFingerMidline, MissingLowerEdgeUsesTheDefaultRow) {
  // Upper edge at row 40, finger bright to the bottom: bottom defaults to 59 in the lower
  // half (row 179), midpoint (179 + 39 or 40) / 2.
  cv::Mat img(240, 320, CV_8UC1, cv::Scalar(10));
  img.rowRange(40, 240).setTo(cv::Scalar(160));
  std::vector<cv::Point> pts;
  FindFingerMidline(img, pts);
  ASSERT_FALSE(pts.empty());
  EXPECT_NEAR(pts[0].y, (179 + 40) / 2, 1);
}

TEST(RotateToMidline, FewerThanTwoPointsCopiesAndLeavesTheAngle) {
  cv::Mat img = bandImage(60, 180);
  cv::Mat out;
  double angle = 12.5;
  RotateToMidline(img, out, {{5, 5}}, angle);
  EXPECT_EQ(angle, 12.5);
  EXPECT_EQ(cv::norm(img, out, cv::NORM_INF), 0.0);
}

TEST(RotateToMidline, LevelLineGivesNoTurn) {
  cv::Mat img = bandImage(60, 180);
  cv::Mat out;
  double angle = 3.0;
  RotateToMidline(img, out, {{10, 100}, {50, 100}, {200, 100}}, angle);
  EXPECT_EQ(angle, 0.0);
  EXPECT_EQ(out.size(), img.size());
}

TEST(RotateToMidline, SlopedLineTurnsByItsAngle) {
  cv::Mat img = bandImage(60, 180);
  cv::Mat out;
  double angle = 0.0;
  // Slope 0.05: atan(0.05) * 57.2958 degrees; canvas grows by the turn.
  RotateToMidline(img, out, {{0, 100}, {100, 105}, {200, 110}}, angle);
  const double a = std::atan(0.05);
  EXPECT_NEAR(angle, a * 57.2958, 1e-4);
  EXPECT_EQ(out.cols, static_cast<int>(320 * std::cos(a) + 240 * std::sin(a)));
  EXPECT_EQ(out.rows, static_cast<int>(240 * std::cos(a) + 320 * std::sin(a)));
}

TEST(AlignFinger, TurnedFingerIsLeveledAndReported) {
  for (double turn : {-3.0, -1.5, 2.0, 3.5}) {
    cv::Mat img = bandImage(60, 180, turn);
    cv::Mat aligned;
    double angle = 0.0;
    AlignFinger(img, cv::Size(264, 176), aligned, angle);
    // getRotationMatrix2D turns counter-clockwise for positive angles; the finger's
    // midline then slopes the other way on screen and the alignment turns it back.
    EXPECT_NEAR(angle, -turn, 0.4) << turn;
    EXPECT_EQ(aligned.size(), cv::Size(264, 176));
  }
}

TEST(AlignFinger, UniformCaptureIsCentredOnTheMiddleRow) {
  cv::Mat img(240, 320, CV_8UC1, cv::Scalar(90));
  cv::Mat aligned;
  double angle = 0.0;
  AlignFinger(img, cv::Size(264, 176), aligned, angle);
  EXPECT_EQ(angle, 0.0);
  // Cut image 280 wide: window columns 8..271, rows 32..207, all copied.
  EXPECT_EQ(cv::countNonZero(aligned), 264 * 176);
}

TEST(AlignFinger, FingerNearTheBottomIsCopiedShortAndCentred) {
  // Edges at rows ~112 and ~208: midline near row 159, so the window would reach below the
  // last row; the rows it has are centred in the 176 rows.
  cv::Mat img(240, 320, CV_8UC1, cv::Scalar(10));
  img.rowRange(112, 209).setTo(cv::Scalar(160));
  cv::Mat aligned;
  double angle = 0.0;
  AlignFinger(img, cv::Size(264, 176), aligned, angle);
  int firstRow = -1, lastRow = -1;
  for (int y = 0; y < 176; ++y) {
    if (cv::countNonZero(aligned.row(y)) > 0) {
      if (firstRow < 0) firstRow = y;
      lastRow = y;
    }
  }
  ASSERT_GT(firstRow, 0);
  EXPECT_LT(lastRow, 175);
  EXPECT_NEAR(firstRow, 175 - lastRow, 1);
}

TEST(FingerRegionMask, MarksFromUpperToLowerEdge) {
  cv::Mat img = cv::Mat::zeros(176, 264, CV_32F);
  img.rowRange(40, 131).setTo(cv::Scalar(1.0f));
  cv::Mat mask;
  FingerRegionMask(img, mask);
  ASSERT_EQ(mask.type(), CV_8UC1);
  for (int x : {0, 1, 100, 262, 263}) {
    for (int y = 0; y < 176; ++y) {
      const int expected = (y >= 39 && y <= 130) ? 1 : 0;
      ASSERT_EQ(mask.at<uint8_t>(y, x), expected) << "x " << x << " y " << y;
    }
  }
}
