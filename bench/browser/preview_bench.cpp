// The preview stream of the browser host: from a new picture on the video window's canvas
// to the page's decoded JPEG frame, through the host's streamer, server and one loopback
// WebSocket, as the browser host runs them (10 ms canvas poll, JPEG quality 80). The page
// is a client program that decodes each frame as the browser does.
//
//   BM_PreviewLatency/W/H  one new picture every 1/15 s (the camera's rate); the time is
//                          canvas to decoded frame (median, 95th percentile, worst as counters)
//   BM_PreviewRate/W/H     a new picture as soon as the last one arrived: the frames a
//                          second the stream carries at most
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "page_client.h"
#include "platform/window.h"
#include "preview.h"
#include "protocol.h"
#include "server.h"

using namespace sentrova::browser;
using Clock = std::chrono::steady_clock;

namespace {

// A shared face picture scaled to the canvas, as the camera library draws a frame.
cv::Mat FacePicture(int w, int h) {
  cv::Mat img = cv::imread(std::string(SENTROVA_DATA_DIR) + "/faces/yale/subject02.normal.png", cv::IMREAD_COLOR);
  if (img.empty()) {
    img = cv::Mat(480, 640, CV_8UC3);
    cv::randu(img, 0, 255);
  }
  cv::Mat out;
  cv::resize(img, out, cv::Size(w, h));
  return out;
}

struct Stream {
  platform::WindowId window = 0;
  std::unique_ptr<PageServer> server;
  std::unique_ptr<PreviewStreamer> streamer;
  PageClient page;
  cv::Mat picture;
  uint32_t last = 0;
  bool ok = false;

  Stream(int w, int h) {
    window = platform::createWindow(nullptr, w, h);
    picture = FacePicture(w, h);
    ServerOptions o;
    o.token = NewToken();
    server = std::make_unique<PageServer>(o);
    if (!server->Start(nullptr)) return;
    PageServer* s = server.get();
    streamer = std::make_unique<PreviewStreamer>(
        window, PreviewSink{[s] { return s->ActiveSession(); },
                            [s](uint64_t id, std::shared_ptr<const std::vector<uint8_t>> f) {
                              return s->SendFrame(id, std::move(f));
                            }});
    streamer->Start();
    page.SetCookie(server->Cookie());
    ok = page.Connect(server->Port(), "/control", server->Origins().front());
    PageEvent e;
    ok = ok && server->NextEvent(e, 10000) && e.kind == PageEvent::Kind::Opened;
  }
  ~Stream() {
    page.Close();
    if (streamer) streamer->Stop();
    if (server) server->Stop();
    platform::destroyWindow(window);
  }

  // Draws picture number n: the face, moved by n pixels, so every picture differs.
  void Draw(int n) {
    platform::drawOnWindow(window, [&](uint8_t* canvas, int w, int h) {
      const int shift = n % 16;
      for (int y = 0; y < h; ++y) {
        const uint8_t* src = picture.ptr<uint8_t>(y);
        uint8_t* dst = canvas + static_cast<size_t>(y) * w * 3;
        std::memcpy(dst + shift * 3, src, static_cast<size_t>(w - shift) * 3);
        std::memset(dst, 0, static_cast<size_t>(shift) * 3);
      }
    });
  }

  // Waits for the next frame and decodes it; false when none came.
  bool Receive() {
    PageClient::Message m;
    while (page.Read(m, 10000)) {
      if (!m.binary || m.data.size() < kFrameHeaderBytes) continue;
      uint32_t number = 0;
      for (int k = 0; k < 4; ++k) number |= static_cast<uint32_t>(static_cast<uint8_t>(m.data[4 + k])) << (8 * k);
      if (number <= last) continue;
      last = number;
      std::vector<uint8_t> jpeg(m.data.begin() + kFrameHeaderBytes, m.data.end());
      return !cv::imdecode(jpeg, cv::IMREAD_COLOR).empty();
    }
    return false;
  }
};

void BM_PreviewLatency(benchmark::State& state) {
  Stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!s.ok || !(s.Draw(0), s.Receive())) {
    state.SkipWithError("no preview session");
    return;
  }
  std::vector<double> ms;
  int n = 1;
  auto next = Clock::now();
  for (auto _ : state) {
    next += std::chrono::microseconds(66667);  // 15 frames a second
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    s.Draw(n++);
    if (!s.Receive()) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_PreviewLatency)
    ->Args({640, 480})
    ->Args({400, 300})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(90);

void BM_PreviewRate(benchmark::State& state) {
  Stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!s.ok || !(s.Draw(0), s.Receive())) {
    state.SkipWithError("no preview session");
    return;
  }
  int n = 1;
  for (auto _ : state) {
    s.Draw(n++);
    if (!s.Receive()) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(n - 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewRate)->Args({640, 480})->Args({400, 300})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
