// Speed of the vein algorithms on one core: feature extraction (whole and by stage), one
// match and its halves (preparing a feature; the shift search with each counting kernel),
// authentication against a 12-entry set, threshold adaptation over 200 records.
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <vector>

#include "DigivasAlgorithms.h"
#include "cipher.h"
#include "containers.h"
#include "curvature.h"
#include "feature.h"
#include "match.h"
#include "operations.h"
#include "preprocess.h"
#include "synth_finger.h"

using namespace digivas;

namespace {

using Bytes = std::vector<uint8_t>;

cv::Mat picture(uint64_t identity, int sample) { return synth::Finger(identity).sample(sample); }

Bytes featureOf(const cv::Mat& capture) {
  Bytes f(kFeatureBytes);
  ExtractVeinFeature(capture, f.data());
  return f;
}

void BM_ExtractFeature(benchmark::State& state) {
  const cv::Mat capture = picture(7, 0);
  Bytes f(kFeatureBytes);
  for (auto _ : state) benchmark::DoNotOptimize(ExtractVeinFeature(capture, f.data()));
}
BENCHMARK(BM_ExtractFeature)->Unit(benchmark::kMillisecond);

void BM_Stage_AlignFinger(benchmark::State& state) {
  const cv::Mat capture = picture(7, 0);
  for (auto _ : state) {
    cv::Mat work = capture.clone(), aligned;
    double angle = 0.0;
    AlignFinger(work, cv::Size(kAlignedCols, kAlignedRows), aligned, angle);
    benchmark::DoNotOptimize(aligned.data);
  }
}
BENCHMARK(BM_Stage_AlignFinger)->Unit(benchmark::kMillisecond);

void BM_Stage_SmoothAndMask(benchmark::State& state) {
  ExtractionStages st;
  cv::Mat m1, m2;
  ExtractVeinMaps(picture(7, 0), m1, m2, &st);
  for (auto _ : state) {
    cv::Mat smoothed, mask;
    st.aligned.convertTo(smoothed, CV_32F, 0.00392156862745098, 0);
    cv::GaussianBlur(smoothed, smoothed, cv::Size(7, 7), 3.0, 3.0, cv::BORDER_REPLICATE);
    FingerRegionMask(smoothed, mask);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_Stage_SmoothAndMask)->Unit(benchmark::kMillisecond);

void BM_Stage_CurvatureMaps(benchmark::State& state) {
  ExtractionStages st;
  cv::Mat m1, m2;
  ExtractVeinMaps(picture(7, 0), m1, m2, &st);
  for (auto _ : state) {
    cv::Mat c1, c2;
    MaxCurvatureMaps(st.smoothed, st.mask, 3.0f, c1, c2);
    benchmark::DoNotOptimize(c1.data);
  }
}
BENCHMARK(BM_Stage_CurvatureMaps)->Unit(benchmark::kMillisecond);

void BM_Stage_ReduceAndPack(benchmark::State& state) {
  ExtractionStages st;
  cv::Mat m1, m2;
  ExtractVeinMaps(picture(7, 0), m1, m2, &st);
  for (auto _ : state) {
    cv::Mat c1 = st.curve1.clone(), c2 = st.curve2.clone(), v1, v2;
    for (cv::Mat* c : {&c1, &c2}) {
      cv::dilate(*c, *c, cv::Mat(), cv::Point(-1, -1), 2, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
      cv::threshold(*c, *c, 150, 255, cv::THRESH_BINARY_INV);
    }
    DownsampleVeinMap(c1, v1);
    MedianFilterVeinMap(v1.ptr<uint8_t>(0));
    DownsampleVeinMap(c2, v2);
    uint8_t plain[kFeatureBytes], out[kFeatureBytes];
    PackVeinMaps(v1.ptr<uint8_t>(0), v2.ptr<uint8_t>(0), plain);
    EncipherFeature(plain, out);
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_Stage_ReduceAndPack)->Unit(benchmark::kMicrosecond);

void BM_MatchPair(benchmark::State& state) {
  const Bytes a = featureOf(picture(7, 0)), b = featureOf(picture(7, 1));
  int32_t score = 0;
  for (auto _ : state) {
    MatchVeinFeatures(a.data(), &score, b.data());
    benchmark::DoNotOptimize(score);
  }
}
BENCHMARK(BM_MatchPair)->Unit(benchmark::kMicrosecond);

// The two halves of a match: deciphering and packing one feature, and scoring two prepared
// features with each counting kernel the processor has (0 portable, 1 popcnt, 2 AVX-512).
void BM_PrepareFeature(benchmark::State& state) {
  const Bytes a = featureOf(picture(7, 0));
  PreparedFeature p;
  for (auto _ : state) {
    PrepareFeature(a.data(), p);
    benchmark::DoNotOptimize(p.map1.centreOnes);
  }
}
BENCHMARK(BM_PrepareFeature)->Unit(benchmark::kMicrosecond);

// The same with the key schedule made once, as the authentication does for its entries.
void BM_PrepareFeatureSharedKey(benchmark::State& state) {
  const Bytes a = featureOf(picture(7, 0));
  const VeinCipher cipher;
  PreparedFeature p;
  for (auto _ : state) {
    PrepareFeature(cipher, a.data(), p);
    benchmark::DoNotOptimize(p.map1.centreOnes);
  }
}
BENCHMARK(BM_PrepareFeatureSharedKey)->Unit(benchmark::kMicrosecond);

void BM_ScorePrepared(benchmark::State& state) {
  const MatchKernel kernel = static_cast<MatchKernel>(state.range(0));
  if (!MatchKernelAvailable(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  PreparedFeature p, q;
  PrepareFeature(featureOf(picture(7, 0)).data(), p);
  PrepareFeature(featureOf(picture(7, 1)).data(), q);
  for (auto _ : state) {
    int total = 0;
    for (const auto* pair : {&p.map1, &p.map2}) {
      const PackedVeinMap& other = pair == &p.map1 ? q.map1 : q.map2;
      int s[3];
      BestShift(kernel, *pair, other, s);
      total += s[0];
      BestShift(kernel, other, *pair, s);
      total += s[0];
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ScorePrepared)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_MatchPairDirectCount(benchmark::State& state) {
  uint8_t pa[kFeatureBytes], pb[kFeatureBytes];
  DecipherFeature(featureOf(picture(7, 0)).data(), pa);
  DecipherFeature(featureOf(picture(7, 1)).data(), pb);
  std::vector<uint8_t> a1(kMapCells), a2(kMapCells), b1(kMapCells), b2(kMapCells);
  UnpackVeinMaps(pa, a1.data(), a2.data());
  UnpackVeinMaps(pb, b1.data(), b2.data());
  for (auto _ : state) benchmark::DoNotOptimize(ScoreVeinMapsDirect(a1.data(), a2.data(), b1.data(), b2.data()));
}
BENCHMARK(BM_MatchPairDirectCount)->Unit(benchmark::kMicrosecond);

// A template set of 6 fingers x 2 samples, all filled.
struct TwelveSet {
  uint8_t* t = nullptr;
  uint8_t* i = nullptr;
  size_t tSize = 0;
  TwelveSet() {
    const bool flags[8] = {true, true, true, true, true, true, false, false};
    void *tp, *ip;
    int32_t ts, is;
    setStructCore(&tp, &ts, &ip, &is, flags, 2);
    t = static_cast<uint8_t*>(tp);
    i = static_cast<uint8_t*>(ip);
    tSize = static_cast<size_t>(ts);
    SetLayout l;
    readSetHeader(t, SetKind::Templates, l);
    for (int e = 0; e < 12; ++e) {
      uint8_t* entry = entryAt(t, l, e);
      entry[0] = static_cast<uint8_t>(e / 2 + 1);
      entry[1] = static_cast<uint8_t>(e % 2 + 1);
      const Bytes f = featureOf(picture(100 + static_cast<uint64_t>(e / 2), e % 2));
      std::memcpy(entry + 2, f.data(), kFeatureBytes);
      t[KVL_OFF_COUNTS + e / 2] = 2;
    }
  }
  ~TwelveSet() { KVL_ReleaseStruct(t, i); }
};

void BM_AuthenticateFeature12(benchmark::State& state) {
  TwelveSet s;
  const Bytes probe = featureOf(picture(103, 3));
  int32_t match = 0;
  for (auto _ : state) benchmark::DoNotOptimize(authenticateFeatureCore(&match, probe.data(), s.t, s.tSize, 0));
}
BENCHMARK(BM_AuthenticateFeature12)->Unit(benchmark::kMicrosecond);

// The whole authentication of a handed-in picture: extraction, record, 12 matches.
void BM_AuthenticatePicture12(benchmark::State& state) {
  TwelveSet s;
  const cv::Mat pic = picture(103, 3);
  const CaptureSource source = withFeatures([&pic](uint8_t* out) {
    std::memcpy(out, pic.ptr<uint8_t>(0), kPictureBytes);
    return 0;
  });
  std::vector<uint8_t> record(KVL_AUTH_RECORD_SIZE);
  int32_t match = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(authenticateCore(&match, record.data(), s.t, s.tSize, 0, false, source));
}
BENCHMARK(BM_AuthenticatePicture12)->Unit(benchmark::kMillisecond);

// 20 sets of 5 fingers x 2 samples: 200 records, 19,900 pairs.
void BM_Adaptation200(benchmark::State& state) {
  const bool flags[8] = {true, true, true, true, true, false, false, false};
  const size_t setBytes = setSize(SetKind::Templates, 5, 2);
  std::vector<uint8_t> sets(20 * setBytes);
  std::vector<Bytes> features;
  for (int id = 0; id < 20; ++id)
    for (int s = 0; s < 10; ++s) features.push_back(featureOf(picture(200 + static_cast<uint64_t>(id), s)));
  for (int k = 0; k < 20; ++k) {
    uint8_t* set = sets.data() + static_cast<size_t>(k) * setBytes;
    initSet(set, SetKind::Templates, flags, 5, 2);
    std::memcpy(set + KVL_OFF_USER, "user", 4);
    set[KVL_OFF_USER + 4] = static_cast<uint8_t>('A' + k);
    SetLayout l;
    readSetHeader(set, SetKind::Templates, l);
    for (int e = 0; e < 10; ++e) {
      uint8_t* entry = entryAt(set, l, e);
      entry[0] = static_cast<uint8_t>(e / 2 + 1);
      entry[1] = static_cast<uint8_t>(e % 2 + 1);
      std::memcpy(entry + 2, features[static_cast<size_t>(k * 10 + e)].data(), kFeatureBytes);
      set[KVL_OFF_COUNTS + e / 2] = 2;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(adaptationCore(sets.data(), 20, setBytes));
    state.PauseTiming();
    resetLevelThresholds();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Adaptation200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
