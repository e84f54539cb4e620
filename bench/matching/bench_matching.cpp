// Speed of the face matching engine: extraction per face and per stage (with each response
// path), scores of raw and compressed pairs (with the standard-output printout and without),
// gallery search at 1 000 and 100 000 records; and the aims against peers measured in the same
// iterations (BM_Aim_*: ours, the peer, their ratio, the aim and whether it is met).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "faceset.h"
#include "mien_internal.h"

using namespace mienmatch;

namespace {

struct Fixture {
  std::vector<tools::AlignedFace> faces;
  bool ok = false;
  Fixture() {
    std::string err;
    ok = tools::LoadAlignedFaces(SENTROVA_DATA_DIR, &faces, &err) && faces.size() >= 8 &&
         api::InitFeatExtract(SENTROVA_MODEL_DIR, 0, 0) == 0;
    if (!ok) std::fprintf(stderr, "bench_matching: no data or models (%s)\n", err.c_str());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Sends standard output to /dev/null while a score benchmark prints, so that the printout
// costs what it costs into a file or pipe, without flooding the report.
struct QuietStdout {
  int saved = -1;
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
  }
};

std::vector<uint8_t> Record(int i) {
  std::vector<uint8_t> r(api::GetFeatureLen_compress());
  api::ExtracFeature_compress(r.data(), nullptr, F().faces[i].pixels.data());
  return r;
}

size_t RecordLen(const std::vector<uint8_t>& r) { return RecordSize(r.data(), r.size(), int(r.size())); }

void BM_Extract(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  if (!ConvPathAvailable(ConvPath(st.range(0))))
    return st.SkipWithError("the processor lacks this path's instructions");
  const ConvPath old = SetConvPath(ConvPath(st.range(0)));
  std::vector<float> feat(api::GetFeatureLen());
  int i = 0;
  for (auto _ : st) {
    api::ExtracFeature(feat.data(), nullptr, F().faces[i++ % 8].pixels.data());
    benchmark::DoNotOptimize(feat.data());
  }
  SetConvPath(old);
}
BENCHMARK(BM_Extract)
    ->Arg(int(ConvPath::Avx512))
    ->Arg(int(ConvPath::Avx))
    ->Arg(int(ConvPath::Sse))
    ->Arg(int(ConvPath::Scalar))
    ->ArgName("path")
    ->Unit(benchmark::kMillisecond);

void BM_ExtractCompressed(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  std::vector<uint8_t> rec(api::GetFeatureLen_compress());
  int i = 0;
  for (auto _ : st) {
    api::ExtracFeature_compress(rec.data(), nullptr, F().faces[i++ % 8].pixels.data());
    benchmark::DoNotOptimize(rec.data());
  }
}
BENCHMARK(BM_ExtractCompressed)->Unit(benchmark::kMillisecond);

void BM_StageNormalise(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  std::vector<uint8_t> out(kFacePixels);
  for (auto _ : st) {
    NormalizeIllumination(F().faces[0].pixels.data(), kFaceW, kFaceH, out.data());
    EqualizeHistogram(out.data(), kFaceW, kFaceH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StageNormalise)->Unit(benchmark::kMicrosecond);

void BM_StageGaborGrid(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  if (!ConvPathAvailable(ConvPath(st.range(0))))
    return st.SkipWithError("the processor lacks this path's instructions");
  std::vector<float> samples(kGaborSamples);
  EngineState& s = State();
  for (auto _ : st) {
    SampleGaborGrid(F().faces[0].pixels.data(), s.bank, s.mask, samples.data(), ConvPath(st.range(0)), &s.scratch);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_StageGaborGrid)
    ->Arg(int(ConvPath::Avx512))
    ->Arg(int(ConvPath::Avx))
    ->Arg(int(ConvPath::Sse))
    ->Arg(int(ConvPath::Scalar))
    ->ArgName("path")
    ->Unit(benchmark::kMillisecond);

void BM_StageGaborProjection(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  std::vector<float> d(kGaborSamples, 0.5f), out(kGaborOut);
  st.counters["active_rows"] = State().gabor.projection->active;
  for (auto _ : st) {
    Project(*State().gabor.projection, d.data(), true, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StageGaborProjection)->Unit(benchmark::kMicrosecond);

void BM_StageLbp(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  std::vector<float> out(api::GetFeatureLen() - 200);
  for (auto _ : st) {
    ExtractLbpPart(out.data(), F().faces[0].pixels.data(), kFaceW, kFaceH, State().lbp);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StageLbp)->Unit(benchmark::kMicrosecond);

void BM_ScoreRaw(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  std::vector<float> a(api::GetFeatureLen()), b(api::GetFeatureLen());
  api::ExtracFeature(a.data(), nullptr, F().faces[0].pixels.data());
  api::ExtracFeature(b.data(), nullptr, F().faces[1].pixels.data());
  float score = 0;
  for (auto _ : st) {
    api::ComputSimScore(&score, a.data(), b.data());
    benchmark::DoNotOptimize(score);
  }
}
BENCHMARK(BM_ScoreRaw);

void BM_ScoreCompressed(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  const std::vector<uint8_t> a = Record(0), b = Record(1);
  api::SetScorePrintout(st.range(0) != 0);
  float score = 0;
  {
    QuietStdout quiet;
    for (auto _ : st) {
      api::ComputSimScore_compress(&score, a.data(), b.data());
      benchmark::DoNotOptimize(score);
    }
  }
  api::SetScorePrintout(true);
}
BENCHMARK(BM_ScoreCompressed)->Arg(1)->Arg(0)->ArgName("printout");

void BM_GallerySearch(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  const int count = int(st.range(0));
  std::vector<std::vector<uint8_t>> distinct;
  for (int i = 0; i < 8; ++i) distinct.push_back(Record(i));
  std::vector<uint8_t> gallery;
  for (int i = 0; i < count; ++i) {
    const auto& r = distinct[i % 8];
    gallery.insert(gallery.end(), r.begin(), r.begin() + RecordLen(r));
  }
  const std::vector<uint8_t> probe = Record(9);
  int best = -1;
  {
    QuietStdout quiet;
    for (auto _ : st) {
      api::CompareMuchModel_compress(&best, probe.data(), gallery.data(), count);
      benchmark::DoNotOptimize(best);
    }
  }
  st.SetItemsProcessed(st.iterations() * count);
}
BENCHMARK(BM_GallerySearch)->Arg(1000)->Arg(100000)->ArgName("records")->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- aims against peers
// Each iteration times ours and the peer back to back on the same input, so both see the same
// machine load; the counters give both times, their ratio and whether ours meets its aim.

using Clock = std::chrono::steady_clock;
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(benchmark::State& st, double oursUs, double peerUs, double aimUs) {
  const double n = double(st.iterations());
  st.counters["ours_us"] = oursUs / n;
  st.counters["peer_us"] = peerUs / n;
  st.counters["peer_over_ours"] = peerUs / std::max(1e-9, oursUs);
  st.counters["aim_us"] = aimUs;
  st.counters["meets_aim"] = oursUs / n <= aimUs ? 1 : 0;
}

// A Gabor bank in the frequency domain: the kernels' spectra made once, then per face one
// forward transform of the padded face and, per filter, a spectrum product and one inverse
// transform, read at the 414 grid points. The textbook way to run a filter bank.
struct DftBank {
  int w = 0, h = 0;
  std::vector<cv::Mat> re, im;  // kernel spectra (complex, CCS packed), per filter
  DftBank() {
    w = cv::getOptimalDFTSize(kFaceW + kMaxKernel - 1);
    h = cv::getOptimalDFTSize(kFaceH + kMaxKernel - 1);
    const GaborBank& bank = State().bank;
    for (int f = 0; f < kGaborFilters; ++f) {
      const GaborKernel& k = bank.k[f];
      cv::Mat kr = cv::Mat::zeros(h, w, CV_32F), ki = cv::Mat::zeros(h, w, CV_32F);
      cv::Mat(k.size, k.size, CV_32F, k.real).copyTo(kr(cv::Rect(0, 0, k.size, k.size)));
      cv::Mat(k.size, k.size, CV_32F, k.imag).copyTo(ki(cv::Rect(0, 0, k.size, k.size)));
      cv::Mat sr, si;
      cv::dft(kr, sr, 0, k.size);
      cv::dft(ki, si, 0, k.size);
      re.push_back(sr);
      im.push_back(si);
    }
  }
  void Run(const uint8_t* face, float* samples) const {
    cv::Mat img = cv::Mat::zeros(h, w, CV_32F), spec, prod, outR, outI;
    cv::Mat(kFaceH, kFaceW, CV_8UC1, const_cast<uint8_t*>(face)).convertTo(img(cv::Rect(0, 0, kFaceW, kFaceH)), CV_32F);
    cv::dft(img, spec, 0, kFaceH);
    const GaborBank& bank = State().bank;
    for (int f = 0; f < kGaborFilters; ++f) {
      const int half = bank.k[f].size / 2;
      cv::mulSpectrums(spec, re[f], prod, 0);
      cv::dft(prod, outR, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
      cv::mulSpectrums(spec, im[f], prod, 0);
      cv::dft(prod, outI, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
      for (int j = 0; j < kGridRows; ++j)
        for (int i = 0; i < kGridCols; ++i) {
          const int x = 6 * i + 5 + half, y = 6 * j + 9 + half;
          const float a = outR.at<float>(y, x), b = outI.at<float>(y, x);
          samples[40 * (kGridCols * j + i) + f] = std::sqrt(a * a + b * b);
        }
    }
  }
};

void BM_Aim_FeatureExtraction_vs_DftGaborBank(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  static DftBank dft;
  std::vector<float> feat(api::GetFeatureLen()), samples(kGaborSamples);
  double ours = 0, peer = 0;
  int i = 0;
  for (auto _ : st) {
    const uint8_t* face = F().faces[i++ % 8].pixels.data();
    const auto t0 = Clock::now();
    api::ExtracFeature(feat.data(), nullptr, face);
    const auto t1 = Clock::now();
    dft.Run(face, samples.data());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(feat.data());
    benchmark::DoNotOptimize(samples.data());
    ours += Micros(t1 - t0);
    peer += Micros(t2 - t1);
  }
  Report(st, ours, peer, 2500.0);
}
BENCHMARK(BM_Aim_FeatureExtraction_vs_DftGaborBank)->Unit(benchmark::kMillisecond);

void BM_Aim_CompressedScore_vs_CompareHist(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  const std::vector<uint8_t> a = Record(0), b = Record(1);
  // The peer compares the two faces' LBP histograms (11328 bins) by chi-square.
  std::vector<uint8_t> ha(kLbpFaceHist), hb(kLbpFaceHist);
  LbpQuarterHistograms(F().faces[0].pixels.data(), kFaceW, kFaceH, ha.data());
  LbpQuarterHistograms(F().faces[1].pixels.data(), kFaceW, kFaceH, hb.data());
  cv::Mat fa, fb;
  cv::Mat(1, kLbpFaceHist, CV_8UC1, ha.data()).convertTo(fa, CV_32F);
  cv::Mat(1, kLbpFaceHist, CV_8UC1, hb.data()).convertTo(fb, CV_32F);
  api::SetScorePrintout(false);
  float score = 0;
  double ours = 0, peer = 0, sink = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    api::ComputSimScore_compress(&score, a.data(), b.data());
    const auto t1 = Clock::now();
    sink += cv::compareHist(fa, fb, cv::HISTCMP_CHISQR);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(score);
    ours += Micros(t1 - t0);
    peer += Micros(t2 - t1);
  }
  benchmark::DoNotOptimize(sink);
  api::SetScorePrintout(true);
  Report(st, ours, peer, 8.0);
}
BENCHMARK(BM_Aim_CompressedScore_vs_CompareHist);

// 100 000 records (8 distinct faces repeated), printout to /dev/null as the engine prints;
// the peer is compareHist over the same number of histogram pairs.
void BM_Aim_GallerySearch100k_vs_CompareHist(benchmark::State& st) {
  if (!F().ok) return st.SkipWithError("no data or models");
  constexpr int kCount = 100000;
  std::vector<std::vector<uint8_t>> distinct;
  for (int i = 0; i < 8; ++i) distinct.push_back(Record(i));
  std::vector<uint8_t> gallery;
  for (int i = 0; i < kCount; ++i) {
    const auto& r = distinct[i % 8];
    gallery.insert(gallery.end(), r.begin(), r.begin() + RecordLen(r));
  }
  const std::vector<uint8_t> probe = Record(9);
  std::vector<cv::Mat> hists;
  for (int i = 0; i < 9; ++i) {
    std::vector<uint8_t> h(kLbpFaceHist);
    LbpQuarterHistograms(F().faces[i].pixels.data(), kFaceW, kFaceH, h.data());
    cv::Mat m;
    cv::Mat(1, kLbpFaceHist, CV_8UC1, h.data()).convertTo(m, CV_32F);
    hists.push_back(m);
  }
  int best = -1;
  double ours = 0, peer = 0, sink = 0;
  {
    QuietStdout quiet;
    for (auto _ : st) {
      const auto t0 = Clock::now();
      api::CompareMuchModel_compress(&best, probe.data(), gallery.data(), kCount);
      const auto t1 = Clock::now();
      for (int i = 0; i < kCount; ++i) sink += cv::compareHist(hists[i % 8], hists[8], cv::HISTCMP_CHISQR);
      const auto t2 = Clock::now();
      benchmark::DoNotOptimize(best);
      ours += Micros(t1 - t0);
      peer += Micros(t2 - t1);
    }
  }
  benchmark::DoNotOptimize(sink);
  Report(st, ours, peer, 250000.0);
}
BENCHMARK(BM_Aim_GallerySearch100k_vs_CompareHist)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
