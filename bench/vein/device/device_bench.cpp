// Cipher of a 76,800-byte picture (with key set-up), one simulated capture (transfers and wall
// time), the raw image reductions and the picture quality test.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "DigivasDevice.h"
#include "capture.h"
#include "cipher.h"
#include "reader.h"
#include "sim/sim_reader.h"

namespace {

std::vector<uint8_t> randomPicture(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_EncryptPicture(benchmark::State& state) {
  auto in = randomPicture(KVL_IMAGE_SIZE);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    KVL_Encrypt(out.data(), in.data(), KVL_IMAGE_SIZE);  // key set-up included
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * KVL_IMAGE_SIZE);
}
BENCHMARK(BM_EncryptPicture);

void BM_DecryptPicture(benchmark::State& state) {
  auto in = randomPicture(KVL_IMAGE_SIZE);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    KVL_Decrypt(out.data(), in.data(), KVL_IMAGE_SIZE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * KVL_IMAGE_SIZE);
}
BENCHMARK(BM_DecryptPicture);

void BM_KeySetup(benchmark::State& state) {
  for (auto _ : state) {
    digivas::VeinCipher c;
    benchmark::DoNotOptimize(&c);
  }
}
BENCHMARK(BM_KeySetup);

// One CaptureFingerImage on a simulated reader of the given raw size; each capture starts from
// exposure 0 (where the previous one left the reader) and walks it into the band.
void BM_SimulatedCapture(benchmark::State& state) {
  digivas::sim::ReaderConfig cfg;
  cfg.rawWidth = static_cast<uint16_t>(state.range(0));
  cfg.rawHeight = static_cast<uint16_t>(state.range(1));
  auto reader =
      std::make_shared<digivas::sim::SimulatedReader>(cfg, std::make_unique<digivas::sim::SimpleFingerSource>());
  reader->setFingerState(KVL_FINGER_PLACED);
  auto transcript = std::make_shared<digivas::sim::Transcript>();
  digivas::setHostFactory([reader, transcript] {
    return std::make_unique<digivas::sim::SimulatedHost>(
        std::vector<std::shared_ptr<digivas::sim::SimulatedReader>>{reader}, transcript);
  });
  kvlLib_Free();
  kvlLib_Init();
  kvlLib_Open(0);
  T_INFO info{};
  kvlLib_GetInfo(&info);
  std::vector<uint8_t> image(KVL_IMAGE_SIZE);
  size_t controls = 0, reads = 0, grabs = 0;
  for (auto _ : state) {
    transcript->clear();
    int32_t st = 0, row = 0;
    digivas::CaptureFingerImage(&st, &row, image.data(), info);
    state.PauseTiming();
    for (const auto& r : transcript->records()) {
      if (r.event == digivas::sim::Event::Control) {
        ++controls;
        if (r.request == 0xB2) ++grabs;
      } else if (r.event == digivas::sim::Event::BulkBegin) {
        ++reads;
      }
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["control_transfers"] = controls / n;
  state.counters["bulk_reads"] = reads / n;
  state.counters["grabs"] = grabs / n;
  kvlLib_Free();
  digivas::setHostFactory({});
}
BENCHMARK(BM_SimulatedCapture)->Args({320, 240})->Args({640, 480})->Args({1280, 1024})->Unit(benchmark::kMillisecond);

void BM_VGA2QVGA(benchmark::State& state) {
  auto src = randomPicture(640 * 480);
  std::vector<uint8_t> dst(KVL_IMAGE_SIZE);
  for (auto _ : state) {
    kvlLib_VGA2QVGA(src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_VGA2QVGA);

void BM_SXGA2QVGA(benchmark::State& state) {
  auto src = randomPicture(1280 * 1024);
  std::vector<uint8_t> dst(KVL_IMAGE_SIZE);
  for (auto _ : state) {
    kvlLib_SXGA2QVGA(src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_SXGA2QVGA);

void BM_CheckImageQuality(benchmark::State& state) {
  std::vector<uint8_t> img(KVL_IMAGE_SIZE);
  digivas::sim::SimpleFingerSource src;
  digivas::sim::SensorSettings s;
  s.exposure = 256;
  for (auto& g : s.gain) g = 32;
  for (auto& b : s.backlight) b = 63;
  src.render(img.data(), 320, 240, s, true);
  float share = 0, coherence = 0;
  for (auto _ : state) {
    int r = digivas::CheckImageQuality(&share, &coherence, img.data(), 240, 320, 0.06f, 0.13f);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckImageQuality);

}  // namespace

BENCHMARK_MAIN();
