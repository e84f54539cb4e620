// Frame delivery at 640 x 480: from the source handing a frame to the graph until the
// frame callback (which copies the frame, as the control's does) has returned; with and
// without the preview into a 400 x 300 window with the guide box. "graph" runs the whole
// chain on the virtual camera's streaming thread (stepped one frame at a time, so the
// figure includes the hand-over to that thread); "receiver" calls the frame receiver
// directly. Counters p50_us and p99_us are per-frame percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "dxgraph.h"
#include "platform/window.h"
#include "virtual_camera.h"

namespace {

namespace vc = lenslink::virtualcam;

std::vector<uint8_t> g_sink(921600);

void copyFrame(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* h, int32_t, int32_t, void*) {
  std::memcpy(g_sink.data(), sample, std::min<size_t>(h->biSizeImage, g_sink.size()));
}

void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

vc::Frame testFrame() {
  vc::Frame f;
  f.width = 640;
  f.height = 480;
  f.bgr.resize(640 * 480 * 3);
  for (size_t i = 0; i < f.bgr.size(); ++i) f.bgr[i] = static_cast<uint8_t>(i * 7);
  return f;
}

void BM_GraphDelivery(benchmark::State& state) {
  const bool preview = state.range(0) != 0;
  vc::setHardwareCamerasEnabled(false);
  vc::removeAllCameras();
  vc::CameraConfig desc;
  desc.pacing = vc::Pacing::Stepped;
  desc.frames = {testFrame()};
  const int id = vc::declareCamera(desc);
  const platform::WindowId win = platform::createWindow(nullptr, 400, 300);
  {
    lenslink::CDXGraph cam;
    CameraDevPro r;
    std::memset(&r, 0, sizeof r);
    r.nWidth = 640;
    r.nHeight = 480;
    r.nFrameInterval = 666666;
    r.pfnFrameCallback = &copyFrame;
    if (preview) {
      r.hwndVideo = win;
      r.bDrawRect = 1;
    }
    cam.SetCameraProperty(&r);
    if (cam.InitCaptureDevice() < 0 || !cam.Run()) {
      state.SkipWithError("camera did not open");
      return;
    }
    vc::step(id, 2);  // warm the frame cache
    std::vector<double> us;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (vc::step(id, 1) != 1) {
        state.SkipWithError("frame not delivered");
        break;
      }
      const double dt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      us.push_back(dt);
      state.SetIterationTime(dt / 1e6);
    }
    reportPercentiles(state, us);
  }
  platform::destroyWindow(win);
  vc::removeAllCameras();
}
BENCHMARK(BM_GraphDelivery)->Arg(0)->Arg(1)->ArgNames({"preview"})->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReceiverDelivery(benchmark::State& state) {
  const bool preview = state.range(0) != 0;
  const platform::WindowId win = platform::createWindow(nullptr, 400, 300);
  {
    lenslink::CSampleGrabberCB g;
    CameraDevPro r;
    std::memset(&r, 0, sizeof r);
    r.pfnFrameCallback = &copyFrame;
    if (preview) {
      r.hwndVideo = win;
      r.bDrawRect = 1;
    }
    g.UpdateGrabberSettings(r);
    g.AllocFrameBuffer(640, 480);
    vc::Frame f = testFrame();
    std::vector<double> us;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      g.BufferCB(0.0, f.bgr.data(), static_cast<long>(f.bgr.size()));
      const double dt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      us.push_back(dt);
      state.SetIterationTime(dt / 1e6);
    }
    reportPercentiles(state, us);
  }
  platform::destroyWindow(win);
}
BENCHMARK(BM_ReceiverDelivery)->Arg(0)->Arg(1)->ArgNames({"preview"})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
