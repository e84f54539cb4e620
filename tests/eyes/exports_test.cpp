// The library's exports with the compiled-in model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "PupilFinder.h"

namespace {

struct Face {
  cv::Mat grey;
  FaceRect face;
  double lx, ly, rx, ry;
};

// A Yale image scaled by 2 (a 640 x 486 camera-like frame) with its reference face box and eyes.
Face yale(const std::string& name) {
  Face f{};
  const std::string dir = std::string(SENTROVA_DATA_DIR) + "/faces/yale/";
  std::ifstream csv(dir + "eyes.csv");
  std::string line;
  while (std::getline(csv, line)) {
    if (line.rfind(name + ",", 0) != 0) continue;
    std::stringstream ss(line.substr(name.size() + 1));
    std::vector<double> v;
    std::string cell;
    while (std::getline(ss, cell, ',')) v.push_back(std::atof(cell.c_str()));
    cv::Mat img = cv::imread(dir + name, cv::IMREAD_GRAYSCALE);
    if (img.empty() || v.size() < 8) break;
    cv::resize(img, f.grey, cv::Size(), 2, 2, cv::INTER_LINEAR);
    f.grey = f.grey.clone();
    f.lx = v[0] * 2 + 0.5;
    f.ly = v[1] * 2 + 0.5;
    f.rx = v[2] * 2 + 0.5;
    f.ry = v[3] * 2 + 0.5;
    f.face = FaceRect{int(v[4] * 2), int(v[5] * 2), int(v[6] * 2), int(v[7] * 2), 0, 0};
  }
  return f;
}

struct Pos {
  Pos() : p(CreateEyePositionerVLight()) {}
  ~Pos() { DestroyEyePositionerVLight(p); }
  void* p;
};

}  // namespace

TEST(Exports, CreateAndDestroy) {
  for (int i = 0; i < 50; ++i) {
    void* p = CreateEyePositionerVLight();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DestroyEyePositionerVLight(p), 0);
  }
  EXPECT_EQ(DestroyEyePositionerVLight(nullptr), -1);
}

TEST(Exports, NullPositionerLeavesOutputsAlone) {
  const std::vector<uint8_t> img(64 * 64, 100);
  EyePositionResult r{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(PupilFinder(&r, nullptr, img.data(), 64, 64, FaceRect{0, 0, 64, 64, 0, 0}), -1);
  EXPECT_EQ(r.firstX, 1);
  EXPECT_EQ(r.pairScore, 9);
  double v = 5;
  EXPECT_EQ(DoesEyeOpenCloseVLight(&v, nullptr, 0, 0, 24, 32, img.data(), 64, 64, 1, 0, 1), -1);
  EXPECT_EQ(VerifyBothEyeVLight(&v, nullptr, s_POINT{10, 10}, s_POINT{40, 10}, img.data(), 64, 64), -1);
  EXPECT_EQ(SetStepDeltaPara(nullptr, 1, 1), -1);
  int32_t rect[4] = {1, 2, 3, 4};
  EXPECT_EQ(VerifyLeftEyesVLight(nullptr, &v, rect, 0, 0, 24, 32, img.data(), 64, 64, 0.8, 1, 1, 1.5, 1.2, 1), -1);
  EXPECT_EQ(VerifyRightEyesVLight(nullptr, &v, rect, 0, 0, 24, 32, img.data(), 64, 64, 0.8, 1, 1, 1.5, 1.2, 1), -1);
  EXPECT_EQ(v, 5.0);
  EXPECT_EQ(rect[3], 4);
  Pos pos;
  EXPECT_EQ(PupilFinder(nullptr, pos.p, img.data(), 64, 64, FaceRect{0, 0, 64, 64, 0, 0}), -1);
}

TEST(Exports, FaceOutsideTheImage) {
  Pos pos;
  const std::vector<uint8_t> img(640 * 480, 100);
  EyePositionResult r{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(PupilFinder(&r, pos.p, img.data(), 640, 480, FaceRect{700, 500, 900, 700, 0, 0}), -2);
  const EyePositionResult none{0, 0, 0, 0, 0, 0, 0, 0, INT32_MIN};
  EXPECT_EQ(std::memcmp(&r, &none, sizeof r), 0);
  r.firstX = 5;
  EXPECT_EQ(PupilFinder(&r, pos.p, nullptr, 640, 480, FaceRect{0, 0, 200, 200, 0, 0}), -2);
  EXPECT_EQ(r.firstX, 0);
  EXPECT_EQ(PupilFinder(&r, pos.p, img.data(), 0, 480, FaceRect{0, 0, 200, 200, 0, 0}), -2);
}

TEST(Exports, FindsTheEyesOfARealFace) {
  const Face f = yale("subject02.normal.png");
  ASSERT_FALSE(f.grey.empty());
  Pos pos;
  EyePositionResult r;
  ASSERT_EQ(PupilFinder(&r, pos.p, f.grey.data, f.grey.cols, f.grey.rows, f.face), 0);
  const double d = std::hypot(f.rx - f.lx, f.ry - f.ly);
  EXPECT_LT(std::hypot(r.firstX - f.lx, r.firstY - f.ly) / d, 0.25);
  EXPECT_LT(std::hypot(r.secondX - f.rx, r.secondY - f.ry) / d, 0.25);
  EXPECT_EQ(r.firstHalfWidth, r.firstWidth / 2);
  EXPECT_GT(r.firstWidth, 0);
  // The found pair passes the pair check, and each eye gets a state.
  double score = 0;
  EXPECT_EQ(VerifyBothEyeVLight(&score, pos.p, s_POINT{r.firstX, r.firstY}, s_POINT{r.secondX, r.secondY}, f.grey.data,
                                f.grey.cols, f.grey.rows),
            1);
  EXPECT_GT(score, 0);
  double share = -1;
  const int state =
      DoesEyeOpenCloseVLight(&share, pos.p, r.firstX - r.firstWidth / 2, r.firstY - 16, r.firstX + r.firstWidth / 2,
                             r.firstY + 16, f.grey.data, f.grey.cols, f.grey.rows, 1, 0.0f, 1.0f);
  // The model's branch A stands for open eyes: the open eye of this face reads 1.
  EXPECT_EQ(state, 1);
  EXPECT_GT(share, 0.5);
  EXPECT_LE(share, 1.0);
  double rs = -1;
  int32_t rect[4];
  const int refined = VerifyLeftEyesVLight(
      pos.p, &rs, rect, r.firstX - r.firstWidth / 2, r.firstY - r.firstWidth * 2 / 3, r.firstX + r.firstWidth / 2,
      r.firstY + r.firstWidth * 2 / 3, f.grey.data, f.grey.cols, f.grey.rows, 0.8, 1, 1, 1.5, 1.2, 1);
  ASSERT_EQ(refined, 1);
  EXPECT_GT(rs, 0);
  // The refined eye stays on the eye.
  EXPECT_LT(std::hypot((rect[0] + rect[2]) / 2.0 - f.lx, (rect[1] + rect[3]) / 2.0 - f.ly) / d, 0.25);
}

TEST(Exports, StepsAndSecondEyeRefinementDefaults) {
  Pos pos;
  EXPECT_EQ(SetStepDeltaPara(pos.p, 2, 0), -1);
  EXPECT_EQ(SetStepDeltaPara(pos.p, 1, 1), 1);
  const Face f = yale("subject02.normal.png");
  ASSERT_FALSE(f.grey.empty());
  double s1, s2;
  int32_t a[4], b[4];
  const int r1 = VerifyRightEyesVLight(pos.p, &s1, a, 380, 220, 430, 260, f.grey.data, f.grey.cols, f.grey.rows, 0.8, 1,
                                       1, 2.0, 2.0, 3);
  const int r2 = VerifyRightEyesVLight(pos.p, &s2, b, 380, 220, 430, 260, f.grey.data, f.grey.cols, f.grey.rows, 0.8, 1,
                                       1, 1.5, 1.2, 1);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

// Faces swept along all four borders of a frame (partly and wholly outside), odd image
// sizes and degenerate rectangles: every call returns a result code and reads nothing
// outside the image (checked under AddressSanitizer).
TEST(Exports, FacesAlongTheBordersAndOddSizes) {
  const Face f = yale("subject02.normal.png");
  ASSERT_FALSE(f.grey.empty());
  cv::Mat frame(480, 640, CV_8U);
  cv::resize(f.grey, frame, frame.size());
  Pos pos;
  EyePositionResult r;
  const int W = 640, H = 480, S = 200;
  std::vector<FaceRect> faces;
  for (int t = -S; t <= W; t += 37) {
    faces.push_back(FaceRect{t, -S / 2, t + S, S / 2, 0, 0});         // top
    faces.push_back(FaceRect{t, H - S / 2, t + S, H + S / 2, 0, 0});  // bottom
  }
  for (int t = -S; t <= H; t += 37) {
    faces.push_back(FaceRect{-S / 2, t, S / 2, t + S, 0, 0});         // left
    faces.push_back(FaceRect{W - S / 2, t, W + S / 2, t + S, 0, 0});  // right
  }
  faces.push_back(FaceRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0, 0});
  faces.push_back(FaceRect{300, 300, 300, 300, 0, 0});
  faces.push_back(FaceRect{400, 400, 100, 100, 0, 0});
  faces.push_back(FaceRect{0, 0, W, H, 0, 0});
  const EyePositionResult none{0, 0, 0, 0, 0, 0, 0, 0, INT32_MIN};
  int found = 0;
  for (const FaceRect& fr : faces) {
    const int rc = PupilFinder(&r, pos.p, frame.data, W, H, fr);
    ASSERT_TRUE(rc == 0 || rc == -2);
    if (rc == -2) {
      EXPECT_EQ(std::memcmp(&r, &none, sizeof r), 0);
    } else {
      // Found eyes lie in the face's upper part, within the frame, first eye on the left.
      ++found;
      const int l = std::max(fr.left, 0), t = std::max(fr.top, 0), rt = std::min(fr.right, W);
      EXPECT_LT(r.firstX, r.secondX);
      for (int x : {r.firstX, r.secondX}) EXPECT_TRUE(x >= l - 20 && x <= rt + 20) << x;
      for (int y : {r.firstY, r.secondY}) EXPECT_TRUE(y >= t - 20 && y <= H) << y;
      EXPECT_GT(r.firstWidth, 0);
      EXPECT_EQ(r.secondHalfWidth, r.secondWidth / 2);
    }
    double v = -7;
    int32_t rect[4] = {1, 2, 3, 4};
    const int state =
        DoesEyeOpenCloseVLight(&v, pos.p, fr.left, fr.top, fr.left + 40, fr.top + 40, frame.data, W, H, 1, 0, 1);
    EXPECT_TRUE(state >= -1 && state <= 2) << state;
    if (state >= 0) {
      EXPECT_TRUE(v >= 0 && v <= 1) << v;
    } else {
      EXPECT_EQ(v, -7);
    }
    const int refined = VerifyLeftEyesVLight(pos.p, &v, rect, fr.left, fr.top, fr.left + 40, fr.top + 50, frame.data, W,
                                             H, 0.8, 1, 1, 1.5, 1.2, 2);
    EXPECT_TRUE(refined >= -2 && refined <= 1) << refined;
    if (refined == 1) {
      EXPECT_GT(v, 0);
      EXPECT_TRUE(rect[0] < rect[2] && rect[1] < rect[3]);
    } else {
      EXPECT_EQ(v, 0);
    }
    const int pair =
        VerifyBothEyeVLight(&v, pos.p, s_POINT{fr.left, fr.top}, s_POINT{fr.right, fr.top}, frame.data, W, H);
    EXPECT_TRUE(pair == 0 || pair == 1 || (pair == -2 && fr.left == fr.right)) << pair;
  }
  // Faces well inside the frame are found.
  EXPECT_GT(found, 0);
  // Sizes around the shrink limits and tiny images; row lengths widened to multiples of 8.
  const int sizes[][2] = {{1, 1}, {2, 2}, {1, 640}, {640, 1}, {633, 300}, {632, 479}, {640, 479}, {641, 401}, {30, 30}};
  for (const auto& sz : sizes) {
    cv::Mat img;
    cv::resize(f.grey, img, cv::Size(sz[0], sz[1]));
    img = img.clone();
    const int rc = PupilFinder(&r, pos.p, img.data, sz[0], sz[1], FaceRect{0, 0, sz[0], sz[1], 0, 0});
    EXPECT_TRUE(rc == 0 || rc == -2) << sz[0] << " x " << sz[1];
  }
}
