// Vein feature extraction and the feature record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "feature.h"
#include "vein_test_util.h"

using namespace digivas;
using vein_test::Map;

TEST(ExtractVeinFeature, WrongCaptureSizeLeavesTheOutputUntouched) {
  for (cv::Size size : {cv::Size(321, 240), cv::Size(320, 241), cv::Size(0, 0)}) {
    cv::Mat capture(size, CV_8UC1, cv::Scalar(80));
    std::vector<uint8_t> out(kFeatureBytes, 0xA5);
    EXPECT_EQ(ExtractVeinFeature(capture, out.data()), kWrongCaptureSize);
    EXPECT_EQ(out, std::vector<uint8_t>(kFeatureBytes, 0xA5));
  }
  // A capture of another depth is refused the same way instead of raising.
  cv::Mat wide(240, 320, CV_16UC1, cv::Scalar(80));
  std::vector<uint8_t> out(kFeatureBytes, 0xA5);
  EXPECT_EQ(ExtractVeinFeature(wide, out.data()), kWrongCaptureSize);
}

TEST(ExtractVeinFeature, DegenerateCapturesGiveCodesNotExceptions) {
  std::vector<uint8_t> out(kFeatureBytes, 0);
  for (int level : {0, 128, 255}) {
    cv::Mat capture(240, 320, CV_8UC1, cv::Scalar(level));
    int rc = 0;
    EXPECT_NO_THROW(rc = ExtractVeinFeature(capture, out.data())) << level;
    EXPECT_LE(rc, 0);
  }
}

TEST(ExtractVeinFeature, RecordLayoutOfARealFinger) {
  const std::vector<uint8_t> picture = vein_test::fingerPicture(11, 0);
  int rc = -99;
  const std::vector<uint8_t> feature = vein_test::featureOfPicture(picture, &rc);
  ASSERT_EQ(rc, 0);
  uint8_t plain[kFeatureBytes];
  DecipherFeature(feature.data(), plain);
  for (int i = 726; i < 736; ++i) EXPECT_EQ(plain[i], 0) << i;
  Map m1(kMapCells), m2(kMapCells);
  UnpackVeinMaps(plain, m1.data(), m2.data());
  for (int r = 0; r < kMapRows; ++r) {
    EXPECT_EQ(m1[static_cast<size_t>(r * kMapCols + 65)], 0);
    EXPECT_EQ(m2[static_cast<size_t>(r * kMapCols + 65)], 0);
  }
  for (int c = 0; c < kMapCols; ++c) {
    EXPECT_EQ(m1[static_cast<size_t>(43 * kMapCols + c)], 0);
    EXPECT_EQ(m2[static_cast<size_t>(43 * kMapCols + c)], 0);
  }
  // Same maps as ExtractVeinMaps.
  cv::Mat a, b;
  const cv::Mat capture(240, 320, CV_8UC1, const_cast<uint8_t*>(picture.data()));
  ASSERT_EQ(ExtractVeinMaps(capture, a, b), 0);
  EXPECT_EQ(0, std::memcmp(a.ptr<uint8_t>(0), m1.data(), kMapCells));
  EXPECT_EQ(0, std::memcmp(b.ptr<uint8_t>(0), m2.data(), kMapCells));
}

TEST(ExtractVeinFeature, AskewFingerIsRefusedAfterTheAlignment) {
  const digivas::synth::Finger finger(12);
  digivas::synth::Pose pose = finger.samplePose(0);
  pose.tilt = 8.0;
  const cv::Mat capture = finger.render(pose, 3);
  std::vector<uint8_t> out(kFeatureBytes, 0x5C);
  EXPECT_EQ(ExtractVeinFeature(capture, out.data()), kFingerAskew);
  EXPECT_EQ(out, std::vector<uint8_t>(kFeatureBytes, 0x5C));
  cv::Mat m1, m2;
  ExtractionStages st;
  EXPECT_EQ(ExtractVeinMaps(capture, m1, m2, &st), kFingerAskew);
  EXPECT_TRUE(m1.empty());
  EXPECT_GT(std::abs(st.angle), 4.18);
}

TEST(PackVeinMaps, LeastSignificantBitFirst) {
  Map m1 = vein_test::emptyMap(), m2 = vein_test::emptyMap();
  m1[0] = 1;  // byte 0 bit 0
  m1[9] = 1;  // byte 1 bit 1
  m2[7] = 1;  // byte 363 bit 7
  m2[2903] = 1;
  uint8_t plain[kFeatureBytes];
  PackVeinMaps(m1.data(), m2.data(), plain);
  EXPECT_EQ(plain[0], 0x01);
  EXPECT_EQ(plain[1], 0x02);
  EXPECT_EQ(plain[363], 0x80);
  EXPECT_EQ(plain[725], 0x80);
  Map b1(kMapCells), b2(kMapCells);
  UnpackVeinMaps(plain, b1.data(), b2.data());
  EXPECT_EQ(b1, m1);
  EXPECT_EQ(b2, m2);
}

TEST(VeinChecks, TurnAndCountLimits) {
  EXPECT_TRUE(fingerTurnAccepted(4.18));
  EXPECT_TRUE(fingerTurnAccepted(-4.18));
  EXPECT_FALSE(fingerTurnAccepted(4.181));
  EXPECT_FALSE(fingerTurnAccepted(-4.181));
  struct Case {
    int n1, n2, rc;
  };
  const Case cases[] = {{99, 99, -1}, {99, 100, 0}, {0, 2904, 0}, {2001, 2001, -2}, {2001, 2000, 0}, {100, 2001, 0}};
  for (const Case& c : cases) EXPECT_EQ(classifyVeinCounts(c.n1, c.n2), c.rc) << c.n1 << "," << c.n2;
}

TEST(DownsampleVeinMap, CellIsVeinWhenAtMostSixPixelsAreBright) {
  for (int bright : {0, 6, 7, 16}) {
    cv::Mat m = cv::Mat::zeros(176, 264, CV_8UC1);
    for (int i = 0; i < bright; ++i) m.at<uint8_t>(4 + i / 4, 8 + i % 4) = 255;
    // Everything else bright so only this cell can be 1.
    cv::Mat full(176, 264, CV_8UC1, cv::Scalar(255));
    m(cv::Rect(8, 4, 4, 4)).copyTo(full(cv::Rect(8, 4, 4, 4)));
    cv::Mat cells;
    DownsampleVeinMap(full, cells);
    ASSERT_EQ(cells.size(), cv::Size(66, 44));
    EXPECT_EQ(cells.at<uint8_t>(1, 2), bright <= 6 ? 1 : 0) << bright;
    EXPECT_EQ(cv::countNonZero(cells), bright <= 6 ? 1 : 0);
  }
  // The last row and column of cells are never set.
  cv::Mat dark = cv::Mat::zeros(176, 264, CV_8UC1);
  cv::Mat cells;
  DownsampleVeinMap(dark, cells);
  EXPECT_EQ(cv::countNonZero(cells), 43 * 65);
  EXPECT_EQ(cv::countNonZero(cells.row(43)), 0);
  EXPECT_EQ(cv::countNonZero(cells.col(65)), 0);
}

TEST(MedianFilterVeinMap, Cases) {
  {
    Map m = vein_test::block(20, 20, 30, 30);
    MedianFilterVeinMap(m.data());
    EXPECT_EQ(m, vein_test::emptyMap());
  }
  {
    // Rows 10 and 11 full: row 10 stays; row 11 keeps only its columns 0 and 65, which the
    // filter never writes.
    Map m = vein_test::block(10, 11, 0, 65);
    MedianFilterVeinMap(m.data());
    Map expected = vein_test::block(10, 10, 0, 65);
    expected[static_cast<size_t>(11 * kMapCols)] = 1;
    expected[static_cast<size_t>(11 * kMapCols + 65)] = 1;
    EXPECT_EQ(m, expected);
  }
  {
    Map m = vein_test::block(0, 43, 10, 11);
    MedianFilterVeinMap(m.data());
    EXPECT_EQ(m, vein_test::block(0, 43, 10, 11));
  }
  {
    Map m = vein_test::block(0, 43, 0, 65);
    MedianFilterVeinMap(m.data());
    EXPECT_EQ(m, vein_test::block(0, 43, 0, 65));
  }
}

TEST(QuickSortRange, SortsAscending) {
  std::vector<std::vector<int32_t>> cases = {
      {1, 0, 1, 1, 0, 0}, {5, 4, 3, 2, 1, 0}, {3, 3, 3}, {-2, 7, 0, 7, -9, 1, 4}, {1}};
  for (auto v : cases) {
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    QuickSortRange(v.data(), 0, static_cast<int>(v.size()) - 1);
    EXPECT_EQ(v, sorted);
  }
}
