// lenslink_probe [--open INDEX] [--frames N] [--png FILE]
// Lists every Video4Linux2 device node it looked at (and why one could not be used: no
// permission to open it, not a capture device, no streaming input), then every video input
// device with its identity and kind as the camera library sees it ($SENTROVA_VIRTUAL_CAMERAS
// adds virtual cameras). With --open it streams N frames
// (default 30) from the device, prints their format and the time they took, the camera's
// property ranges, and writes the last frame (flipped upright) to a PNG file.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Lenslink.h"
#include "lenslink_testing.h"
#include "help.h"

namespace {

std::string narrow(const QUVO_WCHAR* s) {
  std::string out;
  for (size_t i = 0; i < 1024 && s[i]; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

struct Grab {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  QUVO_BITMAPINFOHEADER header{};
  int32_t format = 0;
  std::vector<uint8_t> last;
};

void onFrame(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* h, int32_t format, int32_t, void* user) {
  auto* g = static_cast<Grab*>(user);
  std::lock_guard<std::mutex> lock(g->mu);
  g->header = *h;
  g->format = format;
  g->last.assign(sample, sample + h->biSizeImage);
  ++g->frames;
  g->cv.notify_all();
}

}  // namespace

namespace {
const char kHelp[] =
    "usage: lenslink_probe [--open INDEX] [--frames N] [--png FILE]\n"
    "Lists every Video4Linux2 device node it looked at (and why one could not be used), then\n"
    "every video input device as the camera library sees it ($SENTROVA_VIRTUAL_CAMERAS adds\n"
    "virtual cameras).\n"
    "  --open INDEX  streams N frames (default 30) from that device and prints their format and\n"
    "                time, and the camera's property ranges\n"
    "  --png FILE    writes the last frame to FILE\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  int openIndex = -1;
  int frames = 30;
  std::string png;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--open" && i + 1 < argc) {
      openIndex = std::atoi(argv[++i]);
    } else if (a == "--frames" && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--png" && i + 1 < argc) {
      png = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--open INDEX] [--frames N] [--png FILE]\n", argv[0]);
      return 2;
    }
  }
  // Every device node looked at, and why one that is no camera here was passed over.
  const std::vector<std::string> nodes = lenslink::testing::describeVideoDevices();
  std::printf("%zu Video4Linux2 device node(s)\n", nodes.size());
  for (const auto& line : nodes) std::printf("  %s\n", line.c_str());
  const int count = QUVO_EnumSysCameraDev();
  std::printf("%d video input device(s)\n", count);
  for (int i = 0; i < count; ++i) {
    CameraDevPro r;
    std::memset(&r, 0, sizeof r);
    const int rc = QUVO_GetSpecialCamPro(i, &r);
    std::printf("[%d] %s  vid %04x pid %04x  %s%s\n    %s\n", i, rc == 0 ? narrow(r.szFriendlyName).c_str() : "(?)",
                r.nVid & 0xFFFF, r.nPid & 0xFFFF, r.bVisCamera ? "visible-light" : "",
                r.bNirCamera ? "near-infrared" : (r.bVisCamera ? "" : "unclassified"), narrow(r.szDevicePath).c_str());
  }
  if (openIndex < 0) return 0;

  Grab g;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r;
  std::memset(&r, 0, sizeof r);
  r.nDevIndex = openIndex;
  r.nWidth = 640;
  r.nHeight = 480;
  r.nFrameInterval = 666666;
  r.pfnFrameCallback = &onFrame;
  r.pUser = &g;
  if (QUVO_SetCameraDevPro(h, &r) != 0 || QUVO_OpenCamerDev(h) != 0) {
    std::fprintf(stderr, "camera %d did not open\n", openIndex);
    QUVO_ReleaseCameraObj(&h);
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool complete;
  {
    std::unique_lock<std::mutex> lock(g.mu);
    complete = g.cv.wait_for(lock, std::chrono::seconds(10 + frames / 5), [&] { return g.frames >= frames; });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  QUVO_CloseCamerDev(h);
  std::printf("%d frame(s) in %.2f s (%.1f per second)%s: format %d, %d x %d, %u bytes\n", g.frames, secs,
              g.frames / std::max(secs, 1e-6), complete ? "" : " (timed out)", g.format, g.header.biWidth,
              g.header.biHeight, g.header.biSizeImage);
  static const char* names[17] = {"brightness",    "contrast",      "hue",       "saturation", "sharpness", "gamma",
                                  "colour enable", "white balance", "backlight", "gain",       "pan",       "tilt",
                                  "roll",          "zoom",          "exposure",  "iris",       "focus"};
  for (int id = 0; id < 17; ++id) {
    int mn, mx, st, df, fl, v = 0;
    if (QUVO_GetVideoStreamProRange(h, id, &mn, &mx, &st, &df, &fl) != 0) continue;
    QUVO_GetVideoStreamPro(h, id, &v);
    std::printf("  %-14s %6d  [%d..%d step %d, default %d]%s\n", names[id], v, mn, mx, st, df,
                (fl & QUVO_PROP_FLAG_AUTO) ? " auto" : "");
  }
  if (!png.empty() && g.format == QUVO_FORMAT_RGB24 && g.header.biWidth > 0 && g.header.biHeight > 0) {
    const int w = g.header.biWidth, hgt = g.header.biHeight;
    const size_t stride = ((24u * static_cast<size_t>(w) + 31) / 32) * 4;
    if (g.last.size() >= stride * static_cast<size_t>(hgt)) {
      cv::Mat img(hgt, w, CV_8UC3);
      for (int y = 0; y < hgt; ++y) {
        std::memcpy(img.ptr(y), g.last.data() + static_cast<size_t>(hgt - 1 - y) * stride, static_cast<size_t>(w) * 3);
      }
      std::printf("%s %s\n", cv::imwrite(png, img) ? "wrote" : "could not write", png.c_str());
    }
  }
  QUVO_ReleaseCameraObj(&h);
  return complete ? 0 : 1;
}
