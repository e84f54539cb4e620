// Cost of one liveness step at 640 x 480 and of its parts, for a typical frame (a live
// face from the sequence fixtures) and a worst case (the same face in front of a
// background of dense high-contrast lines, which loads the edge and line detectors).
#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "Nictora.h"
#include "liveness_fixtures.h"
#include "nictora_internal.h"
#include "platform/clock.h"

using namespace nictora_fixtures;

namespace {

struct Scene {
  Frame prev, cur;
  nictora::EyeInput eyes;
  nictora::FaceInput face;
};

Scene makeScene(bool dense) {
  static const std::vector<FaceSource> faces = LoadFaces(SENTROVA_DATA_DIR);
  const FaceSource* src = nullptr;
  for (const FaceSource& s : faces)
    if (HeldOut(s) && s.yale) {
      src = &s;
      break;
    }
  SequenceSpec spec;
  spec.frames = 40;
  spec.blinkStarts = {20};
  SequenceGenerator g(*src, spec);
  Scene s;
  s.prev = g.frame(19);
  s.cur = g.frame(20);
  if (dense) {
    std::mt19937 rng(3);
    cv::Mat lines(480, 640, CV_8UC1, cv::Scalar(0)), mask(480, 640, CV_8UC1, cv::Scalar(255));
    for (int k = 0; k < 400; ++k)
      cv::line(lines, cv::Point(rng() % 640, rng() % 480), cv::Point(rng() % 640, rng() % 480),
               cv::Scalar(rng() % 2 ? 255 : 1), 1 + rng() % 2);
    cv::Rect fr(s.cur.face[0], s.cur.face[1], s.cur.face[2] - s.cur.face[0], s.cur.face[3] - s.cur.face[1]);
    mask(fr & cv::Rect(0, 0, 640, 480)).setTo(0);
    for (Frame* f : {&s.prev, &s.cur})
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
          if (mask.at<uint8_t>(y, x) && lines.at<uint8_t>(y, x))
            f->grey.at<uint8_t>(y, x) = lines.at<uint8_t>(y, x) == 255 ? 250 : 5;
  }
  for (int i = 0; i < 8; ++i) s.eyes.v[i] = s.cur.eyes[i];
  s.face = nictora::FaceInput{s.cur.face[0], s.cur.face[1], s.cur.face[2], s.cur.face[3]};
  return s;
}

const Scene& scene(bool dense) {
  static const Scene typical = makeScene(false), worst = makeScene(true);
  return dense ? worst : typical;
}

NictoraHandle handle() {
  static NictoraHandle h = [] {
    std::string d = SENTROVA_MODEL_DIR, p[5];
    for (int k = 0; k < 5; ++k) p[k] = d + "/QuvoModel" + std::to_string(k) + ".dat";
    return InitBlinkModel(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str());
  }();
  return h;
}

void Step(benchmark::State& st) {
  const Scene& s = scene(st.range(0));
  const int level = int(st.range(1));
  NictoraHandle h = handle();
  if (!h) {
    st.SkipWithError("models missing");
    return;
  }
  // A clock that stands still keeps the attempt undecided: every call does the full work.
  platform::ScopedFakeClock clock(1'000'000, false);
  NictoraEyeRecord e;
  std::memcpy(&e, s.cur.eyes, sizeof e);
  NictoraFaceRect f;
  std::memcpy(&f, s.cur.face, sizeof f);
  int32_t hint, status;
  uint8_t flag;
  int n = 0;
  for (auto _ : st) {
    ++n;
    DetectAliveStatus(h, n, n == 1, &hint, &flag, &status, s.cur.grey.data, s.prev.grey.data, 640, 480, e, f,
                      s.cur.normFace.data, 112, 144, level, nullptr);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(Step)->ArgNames({"dense", "level"})->Args({0, 1})->Args({0, 4})->Args({1, 4})->Unit(benchmark::kMillisecond);

void BorderLines(benchmark::State& st) {
  const Scene& s = scene(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(nictora::DetectBorderLines(s.face, s.cur.grey.data, 640, 480));
}
BENCHMARK(BorderLines)->ArgName("dense")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void SceneMotion(benchmark::State& st) {
  const Scene& s = scene(st.range(0));
  for (auto _ : st)
    benchmark::DoNotOptimize(nictora::DetectSceneMotion(s.cur.grey.data, s.prev.grey.data, 640, 480, s.face));
}
BENCHMARK(SceneMotion)->ArgName("dense")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void Brightness(benchmark::State& st) {
  const Scene& s = scene(false);
  for (auto _ : st) benchmark::DoNotOptimize(nictora::MeasureFaceBrightness(s.cur.grey.data, 640, 480, s.face));
}
BENCHMARK(Brightness)->Unit(benchmark::kMillisecond);

void Spectral(benchmark::State& st) {
  const Scene& s = scene(false);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        nictora::ComputeSpectralScore(s.cur.normFace.data, 112, 144, nictora::SpectralWeightMap()));
}
BENCHMARK(Spectral)->Unit(benchmark::kMillisecond);

void BlinkEvent(benchmark::State& st) {
  const Scene& s = scene(false);
  auto* d = static_cast<nictora::CBlinkDetection*>(handle());
  double conf;
  for (auto _ : st)
    benchmark::DoNotOptimize(nictora::DetectBlinkEvent(d, s.cur.grey.data, s.prev.grey.data, 640, 480, s.eyes, conf));
}
BENCHMARK(BlinkEvent)->Unit(benchmark::kMillisecond);

void EyeState(benchmark::State& st) {
  const Scene& s = scene(false);
  auto* d = static_cast<nictora::CBlinkDetection*>(handle());
  double mean;
  for (auto _ : st) benchmark::DoNotOptimize(nictora::DetectEyeState(d, s.cur.grey.data, 640, 480, s.eyes, mean));
}
BENCHMARK(EyeState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
