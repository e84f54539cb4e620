// The face detector, image-quality and still-camera layers the control calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Clarimeter.h"
#include "MienScan.h"
#include "Snaplane.h"

namespace {

// A Yale face scaled by 2 into a 640 x 480 BGR frame.
cv::Mat yaleFrame(const char* name) {
  cv::Mat g = cv::imread(std::string(SENTROVA_DATA_DIR) + "/faces/yale/" + name, cv::IMREAD_GRAYSCALE), big, bgr;
  EXPECT_FALSE(g.empty()) << name;
  cv::resize(g, big, cv::Size(640, 486));
  cv::cvtColor(big(cv::Rect(0, 3, 640, 480)), bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

struct Detected {
  bool found = false;
  int32_t face[6] = {0, 0, 0, 0, 0, 0};
};

Detected detect(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  int32_t type = 0, option = 3;
  void* d = CreateFaceDetector(&type, &option);
  EXPECT_EQ(type, MIENSCAN_TYPE_MULTIVIEW);
  Detected r;
  if (d && PositionMultiViewFace(d, grey.data, 640, 480, 120, 480, 0, 0, 640, 480, 0, &option) == 0)
    r.found = GetFaceRect(r.face, d, 0) == 0;
  DestroyFaceDetector(d);
  return r;
}

TEST(FaceDetector, FindsTheFaceOfARealFrameAndNothingInABlankOne) {
  Detected r = detect(yaleFrame("subject01.normal.png"));
  ASSERT_TRUE(r.found);
  EXPECT_GT(r.face[2] - r.face[0], 120);
  EXPECT_GE(r.face[0], 0);
  EXPECT_LE(r.face[2], 640);
  EXPECT_LE(r.face[3], 480);
  // The face is in the middle of the frame.
  EXPECT_NEAR((r.face[0] + r.face[2]) / 2, 320, 80);
  EXPECT_FALSE(detect(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128))).found);
}

TEST(FaceDetector, BadArgumentsAreRefused) {
  int32_t type = 0, option = 3, face[6];
  void* d = CreateFaceDetector(&type, &option);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> img(64 * 64, 0);
  EXPECT_EQ(PositionMultiViewFace(nullptr, img.data(), 64, 64, 10, 64, 0, 0, 64, 64, 0, &option), -1);
  EXPECT_EQ(PositionMultiViewFace(d, nullptr, 64, 64, 10, 64, 0, 0, 64, 64, 0, &option), -1);
  EXPECT_EQ(PositionMultiViewFace(d, img.data(), 0, 64, 10, 64, 0, 0, 64, 64, 0, &option), -1);
  EXPECT_EQ(PositionMultiViewFace(d, img.data(), 64, 64, 10, 64, 100, 100, 64, 64, 0, &option), -1);
  EXPECT_EQ(GetFaceRect(face, d, 0), -1);  // no search yet
  DestroyFaceDetector(d);
  DestroyFaceDetector(nullptr);
}

TEST(ImageQuality, BeforeDetectionTable) {
  ImageQAParams* p = InitImageQAParams(1, 1);
  ASSERT_NE(p, nullptr);
  struct Case {
    int level, width, height;
    int brightness, resolution;
  } cases[] = {
      {128, 640, 480, 0, 0},
      {20, 640, 480, 1, 0},
      {240, 640, 480, 2, 0},
      {128, 320, 240, 0, 1},
  };
  for (const auto& c : cases) {
    cv::Mat f(c.height, c.width, CV_8UC3, cv::Scalar(c.level, c.level, c.level));
    int32_t s[11];
    for (int& x : s) x = -1;
    ASSERT_EQ(ImageQAProcessBeforeDet(s, p, f.data, c.width, c.height, 3), 0);
    EXPECT_EQ(s[1], c.brightness) << c.level;
    EXPECT_EQ(s[2], c.resolution) << c.width;
    EXPECT_EQ(s[3], -1);  // the after-detection elements stay untouched
  }
  int32_t s[11];
  EXPECT_EQ(ImageQAProcessBeforeDet(s, p, nullptr, 640, 480, 3), -1);
  std::vector<uint8_t> img(16);
  EXPECT_EQ(ImageQAProcessBeforeDet(s, p, img.data(), 4, 4, 2), -1);
  DestroyImageQAParams(p);
}

TEST(ImageQuality, AfterDetectionFindsDegradedFaces) {
  ImageQAParams* p = InitImageQAParams(1, 1);
  cv::Mat good = yaleFrame("subject02.normal.png");
  Detected r = detect(good);
  ASSERT_TRUE(r.found);
  auto assess = [&](const cv::Mat& bgr, int enrol, int32_t* s) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    for (int i = 0; i < 11; ++i) s[i] = -1;
    return ImageQAProcessAfterDet(s + 3, p, grey.data, 640, 480, 1, r.face, nullptr, enrol, 0, 1);
  };
  int32_t s[11];
  ASSERT_EQ(assess(good, 0, s), 0);
  EXPECT_EQ(s[10], 0);
  cv::Mat dark, bright, blurred, shadow = good.clone();
  good.convertTo(dark, -1, 0.25, 0);
  good.convertTo(bright, -1, 1.6, 90);
  cv::GaussianBlur(good, blurred, cv::Size(0, 0), 4.0);
  shadow.colRange(320, 640).convertTo(shadow.colRange(320, 640), -1, 0.5, 0);
  struct Case {
    const cv::Mat* img;
    int lighting, blur;
  } cases[] = {
      {&dark, 2, 0},
      {&bright, 3, 0},
      {&blurred, 0, 1},
      {&shadow, 1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(assess(*c.img, 1, s), 0);
    EXPECT_EQ(s[10], 1);
    EXPECT_EQ(s[3], c.lighting);
    EXPECT_EQ(s[4], c.blur);
  }
  // A face rectangle outside the image cannot be assessed.
  int32_t outside[6] = {700, 500, 800, 600, 0, 0};
  cv::Mat grey;
  cv::cvtColor(good, grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(ImageQAProcessAfterDet(s + 3, p, grey.data, 640, 480, 1, outside, nullptr, 0, 0, 1), -1);
  int32_t inverted[6] = {300, 300, 200, 200, 0, 0};
  EXPECT_EQ(ImageQAProcessAfterDet(s + 3, p, grey.data, 640, 480, 1, inverted, nullptr, 0, 0, 1), -1);
  DestroyImageQAParams(p);
}

TEST(StillCamera, ServesJpegsFromItsFolderInTurn) {
  std::string dir = std::string(std::getenv("SENTROVA_STATE_DIR")) + "/stills-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ::setenv("SENTROVA_STILL_DIR", dir.c_str(), 1);
  EXPECT_EQ(Snaplane_StillCameraUsable(1), 0);
  std::vector<uint8_t> jpg;
  cv::imencode(".jpg", cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)), jpg);
  cv::imwrite(dir + "/a.jpg", cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)));
  cv::imwrite(dir + "/b.jpg", cv::Mat(10, 10, CV_8UC3, cv::Scalar(9, 9, 9)));
  EXPECT_EQ(Snaplane_StillCameraUsable(1), 1);
  std::vector<uint8_t> buf(1 << 20);
  std::vector<cv::Size> sizes;
  for (int i = 0; i < 3; ++i) {
    int32_t len = static_cast<int32_t>(buf.size());
    ASSERT_EQ(Snaplane_ReadStill(buf.data(), &len), 0);
    cv::Mat img = cv::imdecode(std::vector<uint8_t>(buf.begin(), buf.begin() + len), cv::IMREAD_COLOR);
    sizes.push_back(img.size());
  }
  EXPECT_EQ(sizes[0], sizes[2]);
  EXPECT_NE(sizes[0], sizes[1]);
  int32_t tiny = 8;
  EXPECT_NE(Snaplane_ReadStill(buf.data(), &tiny), 0);
  EXPECT_EQ(tiny, 0);
  ::unsetenv("SENTROVA_STILL_DIR");
  EXPECT_EQ(Snaplane_StillCameraUsable(1), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
