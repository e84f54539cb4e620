// Maximum-curvature vein maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "curvature.h"

using namespace digivas;

TEST(MaxCurvatureMaps, EmptyMaskGivesEmptyMaps) {
  cv::Mat img(176, 264, CV_32F);
  cv::randu(img, 0.0f, 1.0f);
  cv::Mat mask = cv::Mat::zeros(176, 264, CV_8UC1);
  cv::Mat m1, m2;
  CurvatureWork work;
  MaxCurvatureMaps(img, mask, 3.0f, m1, m2, &work);
  EXPECT_EQ(cv::countNonZero(work.k1) + cv::countNonZero(work.k5), 0);
  EXPECT_EQ(cv::countNonZero(work.Vt), 0);
  EXPECT_EQ(cv::countNonZero(work.G), 0);
  EXPECT_EQ(cv::countNonZero(m1), 0);
  EXPECT_EQ(cv::countNonZero(m2), 0);
}

TEST(MaxCurvatureMaps, MaskValuesOtherThanOneCountAsOutside) {
  cv::Mat img(176, 264, CV_32F);
  cv::randu(img, 0.0f, 1.0f);
  cv::Mat mask(176, 264, CV_8UC1, cv::Scalar(255));
  cv::Mat m1, m2;
  CurvatureWork work;
  MaxCurvatureMaps(img, mask, 3.0f, m1, m2, &work);
  EXPECT_EQ(cv::countNonZero(m1) + cv::countNonZero(m2), 0);
}

TEST(MaxCurvatureMaps, DarkLineIsFoundAndBordersStayClear) {
  // A dark horizontal valley across a bright image, deepening to the right, in a full mask.
  cv::Mat img(176, 264, CV_32F, cv::Scalar(0.8f));
  for (int y = 76; y <= 100; ++y) {
    for (int x = 0; x < 264; ++x) {
      const float d = static_cast<float>(y - 88);
      img.at<float>(y, x) = 0.8f - (0.1f + 0.2f * static_cast<float>(x) / 264.0f) * std::exp(-d * d / 18.0f);
    }
  }
  cv::Mat mask(176, 264, CV_8UC1, cv::Scalar(1));
  cv::Mat m1, m2;
  MaxCurvatureMaps(img, mask, 3.0f, m1, m2);
  // The deeper half of the line is kept; rows away from it stay clear.
  EXPECT_GT(cv::countNonZero(m1(cv::Rect(140, 86, 110, 5))), 100);
  EXPECT_EQ(cv::countNonZero(m1.rowRange(0, 70)), 0);
  EXPECT_EQ(cv::countNonZero(m1.rowRange(106, 176)), 0);
  for (int y = 0; y < 176; ++y) {
    for (int x = 0; x < 264; ++x) {
      if (x < 2 || x > 260 || y < 2 || y > 172) {
        ASSERT_EQ(m1.at<uint8_t>(y, x), 0) << x << "," << y;
      }
    }
  }
}

TEST(ScoreCurvatureRuns, RowExamples) {
  struct Case {
    std::vector<float> k;
    int cell;
    float added;
  };
  const Case cases[] = {
      // Run open at the line's end with a non-positive last cell: the run is the last two
      // cells, the 0.5 is left out.
      {{0.0f, 0.5f, 0.7f, -0.1f}, 2, 1.4f},
      // A run between non-positive cells: the first of the equal maxima, times the width.
      {{-1.0f, 0.2f, 0.9f, 0.9f, 0.3f, 0.0f}, 2, 3.6f},
      // A single positive cell before a non-positive last cell scores the last cell.
      {{0.0f, 0.0f, 0.4f, -0.2f}, 3, -0.2f},
      // A run reaching the last cell ends there.
      {{0.0f, 0.1f, 0.3f, 0.2f}, 2, 0.9f},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.k.size());
    cv::Mat k(1, n, CV_32F, const_cast<float*>(c.k.data()));
    cv::Mat Vt = cv::Mat::zeros(1, n, CV_32F);
    ScoreCurvatureRuns(k, 0, Vt);
    for (int x = 0; x < n; ++x) EXPECT_FLOAT_EQ(Vt.at<float>(0, x), x == c.cell ? c.added : 0.0f) << "cell " << x;
  }
}

TEST(ScoreCurvatureRuns, DiagonalsWalkTheirOwnLines) {
  // One positive cell at (x 3, y 3) of an 8 x 8 image: every direction scores it once.
  cv::Mat k = cv::Mat::zeros(8, 8, CV_32F);
  k.at<float>(3, 3) = 0.5f;
  for (int dir = 0; dir < 4; ++dir) {
    cv::Mat Vt = cv::Mat::zeros(8, 8, CV_32F);
    ScoreCurvatureRuns(k, dir, Vt);
    EXPECT_FLOAT_EQ(Vt.at<float>(3, 3), 0.5f) << dir;
    EXPECT_FLOAT_EQ(static_cast<float>(cv::sum(Vt)[0]), 0.5f) << dir;
  }
  // A falling-diagonal run (0,0) (1,1) (2,2) scores 3 x its first maximum.
  cv::Mat d = cv::Mat::zeros(8, 8, CV_32F);
  d.at<float>(0, 0) = 0.2f;
  d.at<float>(1, 1) = 0.6f;
  d.at<float>(2, 2) = 0.6f;
  cv::Mat Vt = cv::Mat::zeros(8, 8, CV_32F);
  ScoreCurvatureRuns(d, 2, Vt);
  EXPECT_FLOAT_EQ(Vt.at<float>(1, 1), 1.8f);
  EXPECT_FLOAT_EQ(static_cast<float>(cv::sum(Vt)[0]), 1.8f);
  // A rising-diagonal run (x 0, y 7) (1, 6) (2, 5).
  cv::Mat r = cv::Mat::zeros(8, 8, CV_32F);
  r.at<float>(7, 0) = 0.1f;
  r.at<float>(6, 1) = 0.3f;
  r.at<float>(5, 2) = 0.2f;
  Vt = cv::Mat::zeros(8, 8, CV_32F);
  ScoreCurvatureRuns(r, 3, Vt);
  EXPECT_FLOAT_EQ(Vt.at<float>(6, 1), 0.9f);
  EXPECT_FLOAT_EQ(static_cast<float>(cv::sum(Vt)[0]), 0.9f);
  // At the line's end: a positive cell just before the last (non-positive) cell of its rising
  // line is left out and the last cell is scored with its own value.
  cv::Mat e = cv::Mat::zeros(8, 8, CV_32F);
  e.at<float>(1, 6) = 0.4f;  // line (0,7) .. (7,0): (6,1) is followed by the last cell (7,0)
  Vt = cv::Mat::zeros(8, 8, CV_32F);
  ScoreCurvatureRuns(e, 3, Vt);
  EXPECT_FLOAT_EQ(Vt.at<float>(1, 6), 0.0f);
}

TEST(ThresholdAtPositiveMedian, KeepsValuesAboveTheMedianOfPositives) {
  struct Case {
    std::vector<float> v;
    std::vector<int> on;
  };
  const Case cases[] = {
      {{4, 3, 2, 1, 0, 0, -1}, {0, 1}},
      {{5, 4, 3, 2, 1, 0}, {0, 1}},
      {{0, 0, -2, 0}, {}},
      {{0, 7, 0}, {}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.v.size());
    cv::Mat values(1, n, CV_32F, const_cast<float*>(c.v.data()));
    cv::Mat map;
    ThresholdAtPositiveMedian(values, map);
    for (int i = 0; i < n; ++i) {
      const bool on = std::find(c.on.begin(), c.on.end(), i) != c.on.end();
      EXPECT_EQ(map.at<uint8_t>(0, i), on ? 255 : 0) << i;
    }
  }
}

TEST(ConnectScores, BridgesOneCellGapsInsideTheBand) {
  cv::Mat Vt = cv::Mat::zeros(20, 20, CV_32F);
  Vt.at<float>(10, 8) = 2.0f;   // left of the gap
  Vt.at<float>(10, 10) = 3.0f;  // right of it
  cv::Mat G;
  ConnectScores(Vt, G);
  EXPECT_FLOAT_EQ(G.at<float>(10, 9), 2.0f);   // min(max right, max left)
  EXPECT_FLOAT_EQ(G.at<float>(10, 12), 0.0f);  // nothing on its right
  EXPECT_FLOAT_EQ(G.at<float>(1, 1), 0.0f);    // outside the band
}
