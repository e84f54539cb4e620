#pragma once
// Shared pieces of the camera tests: a fixture with a private state folder, registry and
// call-log file, only virtual cameras, and a frame collector for the callback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Lenslink.h"
#include "lenslink_testing.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "virtual_camera.h"

namespace camtest {

namespace vc = lenslink::virtualcam;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Collected {
  std::vector<uint8_t> bytes;
  QUVO_BITMAPINFOHEADER header{};
  int32_t format = 0;
  int32_t devIndex = 0;
  void* user = nullptr;
};

// Keeps what the frame callback received.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Collected> frames;

  static void callback(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* header, int32_t format,
                       int32_t devIndex, void* user) {
    auto* self = static_cast<Collector*>(user);
    Collected c;
    c.header = *header;
    c.bytes.assign(sample, sample + header->biSizeImage);
    c.format = format;
    c.devIndex = devIndex;
    c.user = user;
    std::lock_guard<std::mutex> lock(self->mu);
    self->frames.push_back(std::move(c));
    self->cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return frames.size();
  }
  bool waitFor(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
  }
};

class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lenslink-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("SENTROVA_REGISTRY", (dir_ + "/registry.txt").c_str(), 1);
    logPath_ = dir_ + "/VideoOperateLog.txt";
    setenv("SENTROVA_CAMERA_LOG", logPath_.c_str(), 1);
    unsetenv("SENTROVA_VIRTUAL_CAMERAS");
    vc::setHardwareCamerasEnabled(false);
    vc::removeAllCameras();
    setLogSwitch(1);
  }
  void TearDown() override {
    vc::removeAllCameras();
    lenslink::testing::clearCallLogTimeAnchor();
    lenslink::testing::setPropertyFrameHandler(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cleanup of %s failed\n", dir_.c_str());
  }
  void setLogSwitch(uint32_t v) {
    platform::registryWriteDword("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\TarvelEye", "Lenslink", v);
    lenslink::testing::reloadLogSwitch();
  }
  std::string log() { return readFile(logPath_); }
  void clearLog() { std::remove(logPath_.c_str()); }
  // True when the log holds a record of `name` with the given result.
  bool logged(const std::string& name, bool failedResult) {
    const std::string rec =
        "<<Function Name:   " + name + "\r\r\n<<Call Result:   " + (failedResult ? "  FAIL! \r\n" : "  OK! \r\n");
    return log().find(rec) != std::string::npos;
  }

  static vc::CameraConfig desc(const std::string& subtype = "RGB24", int w = 640, int h = 480) {
    vc::CameraConfig s;
    s.formats = {vc::Format{subtype, w, h, 666666}};
    s.pacing = vc::Pacing::Stepped;
    return s;
  }

  // A zeroed record asking for 640 x 480 frames to the collector.
  static CameraDevPro settings(Collector* c, int devIndex = 0) {
    CameraDevPro r;
    std::memset(&r, 0, sizeof r);
    r.nDevIndex = devIndex;
    r.nWidth = 640;
    r.nHeight = 480;
    r.nFrameInterval = 666666;
    r.pfnFrameCallback = c ? &Collector::callback : nullptr;
    r.pUser = c;
    return r;
  }

  std::string dir_;
  std::string logPath_;
};

}  // namespace camtest
