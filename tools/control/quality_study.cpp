// quality-study: runs the face detector and the quality measures over the shared face
// images made into 640 x 480 camera frames (Yale scaled by 2; ORL scaled by 4 on a dark
// canvas), and over dark, bright, blurred and half-shadowed versions of each, and prints
// the distribution of every measure per version. The quality thresholds are chosen
// between the good frames and the degraded ones from this table.
//
//   quality-study [data dir]   (default $SENTROVA_DATA_DIR; the build tree's copy: the build's)
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Clarimeter.h"
#include "MienScan.h"
#include "help.h"
#include "tool_folders.h"

namespace fs = std::filesystem;

namespace {

std::vector<cv::Mat> frames(const std::string& dataDir) {
  std::vector<cv::Mat> out;
  std::vector<fs::path> yale, orl;
  for (const auto& e : fs::directory_iterator(dataDir + "/faces/yale"))
    if (e.path().extension() == ".png") yale.push_back(e.path());
  for (const auto& e : fs::recursive_directory_iterator(dataDir + "/faces/orl"))
    if (e.path().extension() == ".pgm") orl.push_back(e.path());
  std::sort(yale.begin(), yale.end());
  std::sort(orl.begin(), orl.end());
  for (const auto& p : yale) {
    cv::Mat g = cv::imread(p.string(), cv::IMREAD_GRAYSCALE), big, bgr;
    if (g.empty()) continue;
    cv::resize(g, big, cv::Size(640, 486), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(big(cv::Rect(0, 3, 640, 480)), bgr, cv::COLOR_GRAY2BGR);
    out.push_back(bgr);
  }
  for (size_t i = 0; i < orl.size(); i += 5) {  // every fifth ORL image
    cv::Mat g = cv::imread(orl[i].string(), cv::IMREAD_GRAYSCALE), big;
    if (g.empty()) continue;
    cv::resize(g, big, cv::Size(368, 448), 0, 0, cv::INTER_LINEAR);
    cv::Mat canvas(480, 640, CV_8UC1, cv::Scalar(20));
    big.copyTo(canvas(cv::Rect(136, 16, 368, 448)));
    cv::Mat bgr;
    cv::cvtColor(canvas, bgr, cv::COLOR_GRAY2BGR);
    out.push_back(bgr);
  }
  return out;
}

cv::Mat degrade(const cv::Mat& f, const std::string& how) {
  cv::Mat o;
  if (how == "good") return f.clone();
  if (how == "dark")
    f.convertTo(o, -1, 0.25, 0);
  else if (how == "bright")
    f.convertTo(o, -1, 1.6, 90);
  else if (how == "blur")
    cv::GaussianBlur(f, o, cv::Size(0, 0), 3.0);
  else if (how == "blur2")
    cv::GaussianBlur(f, o, cv::Size(0, 0), 2.0);
  else if (how == "shadow") {
    o = f.clone();
    cv::Mat right = o.colRange(320, 640);
    right.convertTo(right, -1, 0.35, 0);
  }
  return o;
}

void printDist(const char* name, std::vector<float> v) {
  if (v.empty()) {
    std::printf("  %-12s (none)\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  auto q = [&](double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; };
  std::printf("  %-12s n=%3zu min %7.3f p5 %7.3f p50 %7.3f p95 %7.3f max %7.3f\n", name, v.size(), v.front(), q(0.05),
              q(0.5), q(0.95), v.back());
}

}  // namespace

namespace {
const char kHelp[] =
    "usage: quality-study [data dir]\n"
    "Runs the face detector and the image-quality measures over the shared faces made into\n"
    "640 x 480 camera frames, and over dark, bright, blurred and half-shadowed versions of each,\n"
    "and prints the distribution of every measure per version (the table the quality thresholds\n"
    "are chosen from). The data dir defaults to $SENTROVA_DATA_DIR (the build tree's copy: the\n"
    "build's shared data folder).\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dataDir = toolfolders::dataFolder(argc > 1 ? argv[1] : "");
  if (dataDir.empty()) {
    std::fputs(toolfolders::noDataFolder("quality-study", "as the first argument").c_str(), stderr);
    return 2;
  }
  std::vector<cv::Mat> all;
  try {
    all = frames(dataDir);
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "quality-study: cannot read the faces under %s: %s\n", dataDir.c_str(), e.what());
    return 1;
  }
  std::printf("%zu frames from %s\n", all.size(), dataDir.c_str());
  int32_t type = 0, option = 3;
  void* det = CreateFaceDetector(&type, &option);
  if (!det) {
    std::fprintf(stderr, "no face detector\n");
    return 1;
  }
  ImageQAParams* params = InitImageQAParams(1, 1);
  for (const char* how : {"good", "dark", "bright", "blur2", "blur", "shadow"}) {
    std::vector<float> frameMean, faceMean, lr, sharp;
    int found = 0, flaggedEnrol = 0, flaggedVerify = 0, frameFlag = 0;
    for (const auto& f : all) {
      cv::Mat d = degrade(f, how), grey;
      cv::cvtColor(d, grey, cv::COLOR_BGR2GRAY);
      int32_t state[11];
      for (int& s : state) s = -1;
      if (ImageQAProcessBeforeDet(state, params, d.data, 640, 480, 3) == 0 && (state[1] == 1 || state[1] == 2))
        ++frameFlag;
      // Measure on the face found in the good frame, so every version is measured.
      cv::Mat g0;
      cv::cvtColor(f, g0, cv::COLOR_BGR2GRAY);
      if (PositionMultiViewFace(det, g0.data, 640, 480, 120, 480, 0, 0, 640, 480, 0, &option) != 0) continue;
      int32_t face[6];
      if (GetFaceRect(face, det, 0) != 0) continue;
      ++found;
      ImageQAMeasures m;
      if (ImageQAMeasure(d.data, 640, 480, 3, face, &m) != 0) continue;
      frameMean.push_back(m.frame_mean);
      faceMean.push_back(m.face_mean);
      lr.push_back(m.left_right);
      sharp.push_back(m.sharpness);
      for (int enrol : {1, 0}) {
        int32_t s[11];
        for (int& x : s) x = -1;
        if (ImageQAProcessAfterDet(s + 3, params, grey.data, 640, 480, 1, face, nullptr, enrol, 0, 1) == 0 &&
            s[10] == 1)
          ++(enrol ? flaggedEnrol : flaggedVerify);
      }
    }
    std::printf("%s: faces %d/%zu, frame flagged %d, face flagged enrol %d verify %d\n", how, found, all.size(),
                frameFlag, flaggedEnrol, flaggedVerify);
    printDist("frame mean", frameMean);
    printDist("face mean", faceMean);
    printDist("left/right", lr);
    printDist("sharpness", sharp);
  }
  DestroyImageQAParams(params);
  DestroyFaceDetector(det);
  return 0;
}
