// Positioner creation and the eye search on a 640 x 480 frame with a 200-pixel face.
#include <benchmark/benchmark.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "PupilFinder.h"

namespace {

// A Yale face scaled so that its reference face box is 200 pixels wide, centred in a
// 640 x 480 frame.
struct Frame {
  cv::Mat grey;
  FaceRect face{};
  bool ok = false;
};

Frame makeFrame() {
  Frame f;
  const std::string dir = std::string(SENTROVA_DATA_DIR) + "/faces/yale/";
  const std::string name = "subject02.normal.png";
  std::ifstream csv(dir + "eyes.csv");
  std::string line;
  std::vector<double> v;
  while (std::getline(csv, line))
    if (line.rfind(name + ",", 0) == 0) {
      std::stringstream ss(line.substr(name.size() + 1));
      std::string cell;
      while (std::getline(ss, cell, ',')) v.push_back(std::atof(cell.c_str()));
    }
  cv::Mat img = cv::imread(dir + name, cv::IMREAD_GRAYSCALE);
  if (img.empty() || v.size() < 8) return f;
  const double k = 200.0 / (v[6] - v[4]);
  cv::Mat scaled;
  cv::resize(img, scaled, cv::Size(), k, k, cv::INTER_LINEAR);
  f.grey = cv::Mat(480, 640, CV_8U, cv::Scalar(90));
  const int fx = int(v[4] * k), fy = int(v[5] * k);
  const int ox = 220 - fx, oy = 140 - fy;  // face box to (220, 140)
  for (int y = 0; y < scaled.rows; ++y)
    for (int x = 0; x < scaled.cols; ++x) {
      const int X = x + ox, Y = y + oy;
      if (X >= 0 && Y >= 0 && X < 640 && Y < 480) f.grey.at<uint8_t>(Y, X) = scaled.at<uint8_t>(y, x);
    }
  f.face = FaceRect{220, 140, 420, 140 + int((v[7] - v[5]) * k), 0, 0};
  f.ok = true;
  return f;
}

void BM_CreateDestroy(benchmark::State& state) {
  for (auto _ : state) {
    void* p = CreateEyePositionerVLight();
    benchmark::DoNotOptimize(p);
    DestroyEyePositionerVLight(p);
  }
}
BENCHMARK(BM_CreateDestroy);

void BM_PupilFinder640x480(benchmark::State& state) {
  static const Frame f = makeFrame();
  if (!f.ok) {
    state.SkipWithError("face data missing");
    return;
  }
  void* p = CreateEyePositionerVLight();
  EyePositionResult r{};
  int found = 0;
  for (auto _ : state) {
    found = PupilFinder(&r, p, f.grey.data, 640, 480, f.face) == 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = found;
  DestroyEyePositionerVLight(p);
}
BENCHMARK(BM_PupilFinder640x480)->Unit(benchmark::kMillisecond);

// The control's per-frame pattern: create, search, destroy.
void BM_CreateSearchDestroy(benchmark::State& state) {
  static const Frame f = makeFrame();
  if (!f.ok) {
    state.SkipWithError("face data missing");
    return;
  }
  EyePositionResult r{};
  for (auto _ : state) {
    void* p = CreateEyePositionerVLight();
    PupilFinder(&r, p, f.grey.data, 640, 480, f.face);
    DestroyEyePositionerVLight(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CreateSearchDestroy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
