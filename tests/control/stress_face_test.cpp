// Many short face requests, each stopped at a different moment: the camera closed after a
// few frames, the request run to its end, a verification beside an enrolment, the control
// destroyed while a request runs. Whatever the moment, every accepted request ends in
// exactly one stop message, and nothing is left running. The moments come from a fixed
// seed (printed; SENTROVA_STRESS_SEED sets another); the camera and the clock run in
// lock-step with the test. A soak of many requests keeps memory and descriptors flat. The ThreadSanitizer build
// runs this suite too.
//
// SENTROVA_STRESS_CYCLES sets the number of cycles (a long run: 1000).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SentrovaCtrl.h"
#include "stress_cycles.h"
#include "camera/camera.h"
#include "face_fixtures.h"
#include "json_text.h"
#include "platform/clock.h"
#include "platform/window.h"

using namespace sentrova;
namespace vc = lenslink::virtualcam;

namespace {

struct Page : EventSink {
  std::vector<int32_t> got;
  std::string lastModelStop;
  void OnEvent(int32_t dispid, const char*, const std::string& param) override {
    got.push_back(dispid);
    if (dispid == DISPID_OnFaceModelStop) lastModelStop = param;
  }
  int count(int32_t dispid) const {
    int n = 0;
    for (int32_t d : got) n += d == dispid;
    return n;
  }
};

class FaceStress : public ::testing::Test {
 protected:
  void SetUp() override {
    vc::setHardwareCamerasEnabled(false);
    vc::removeAllCameras();
    camId_ = fixtures::DeclareVisibleCamera(
        {fixtures::YaleFrame("subject02.normal"), fixtures::YaleFrame("subject02.happy")}, vc::Pacing::Stepped);
  }
  void TearDown() override {
    ctrl_.reset();
    vc::removeAllCameras();
  }
  void MakeControl() {
    ctrl_ = std::make_unique<CSentrovaCtrl>();
    ASSERT_EQ(ctrl_->CreateControlWindow(), 0);
    page_ = Page{};
    ctrl_->SetEventSink(&page_);
  }
  // Delivers up to `frames` frames (while the camera is open), pumping the page's messages.
  void Run(int frames) {
    for (int i = 0; i < frames; ++i) {
      ctrl_->PumpMessages();
      if (!ctrl_->VisCameraOpened()) break;
      fixtures::StepOneFrame(*ctrl_, camId_, clock_.clock());
    }
    ctrl_->PumpMessages();
  }
  // Delivers frames (or waits, once the camera is closed) until `want` stops of each kind
  // have arrived; false after 600 frames or 20 s of waiting without them.
  bool AwaitStops(int wantModel, int wantRecog) {
    auto done = [&] {
      return page_.count(DISPID_OnFaceModelStop) >= wantModel && page_.count(DISPID_OnFaceRecogStop) >= wantRecog;
    };
    for (int n = 0; n < 600 && !done(); ++n) {
      ctrl_->PumpMessages();
      if (done()) break;
      if (ctrl_->VisCameraOpened())
        fixtures::StepOneFrame(*ctrl_, camId_, clock_.clock());
      else
        platform::waitForMessage(ctrl_->Window(), 35);
    }
    ctrl_->PumpMessages();
    return done();
  }

  platform::ScopedFakeClock clock_{1'000'000, /*autoAdvance=*/false};
  Page page_;
  std::unique_ptr<CSentrovaCtrl> ctrl_;
  int camId_ = 0;
};

TEST_F(FaceStress, EveryRequestEndsInExactlyOneStop) {
  // Templates for the verifications: one enrolment run to its end.
  MakeControl();
  ASSERT_EQ(ctrl_->OpenVISCameraDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendModelRequest(60, 3, 0.82f, 0), 0);
  ASSERT_TRUE(AwaitStops(1, 0));
  Json::Value enrol;
  ASSERT_TRUE(ParseJson(page_.lastModelStop, enrol));
  ASSERT_EQ(enrol["RETURNID"].asInt(), 0);
  const std::string vis = enrol["VIS"].asString();

  const uint32_t seed = stress::SeedToUse("FaceStress", 20261226);
  const int cycles = stress::CyclesToRun(40);
  int requests = 0, destroyed = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " of seed " + std::to_string(seed));
    int slot = 0;
    auto pick = [&](int n) { return stress::Choice(seed, cycle, slot++, n); };
    if (!ctrl_) MakeControl();
    if (!ctrl_->VisCameraOpened()) {
      ASSERT_EQ(ctrl_->OpenVISCameraDev(1, 0), 0);
    }
    const int modelBefore = page_.count(DISPID_OnFaceModelStop);
    const int recogBefore = page_.count(DISPID_OnFaceRecogStop);
    // 0 enrolment, 1 verification, 2 both side by side.
    const int kind = pick(3);
    int wantModel = 0, wantRecog = 0;
    if (kind != 1) wantModel += ctrl_->SendModelRequest(600, 3, 0.82f, 0) == 0;
    if (kind != 0) wantRecog += ctrl_->SendVISRecogRequest(600, 3, 0.85f, 0.82f, 0, vis) == 0;
    ASSERT_EQ(wantModel + wantRecog, kind == 2 ? 2 : 1) << "a request was refused";
    requests += wantModel + wantRecog;
    Run(pick(8));
    // 0-5 close the camera, 6-7 run to the end, 8 destroy the control with the request running.
    const int stop = pick(9);
    if (stop == 8) {
      const size_t delivered = page_.got.size();
      ctrl_.reset();
      ++destroyed;
      // Nothing runs after: the camera streams to nobody and a frame reaches no callback; and
      // the page hears nothing more of the destroyed control.
      EXPECT_FALSE(vc::isStreaming(camId_));
      EXPECT_EQ(vc::step(camId_, 1, 100), 0);
      EXPECT_EQ(page_.got.size(), delivered);
      continue;
    }
    if (stop <= 5) {
      EXPECT_EQ(ctrl_->CloseVISCameraDev(), 0);
    }
    ASSERT_TRUE(AwaitStops(modelBefore + wantModel, recogBefore + wantRecog));
    stress::ExpectExactStops(
        *ctrl_, [&](int32_t d) { return page_.count(d); }, modelBefore + wantModel, recogBefore + wantRecog);
  }
  EXPECT_GT(requests, cycles);
  if (cycles >= 40) {
    EXPECT_GT(destroyed, 0);  // the default sequence destroys the control mid-request
  }
}

// A sanitizer keeps freed memory aside (and shadows all of it): there the resident size says
// nothing of leaks, which its own leak checker reports instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Resident memory (bytes) and open descriptors of this process.
size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Many whole requests, the camera closed and opened again between them: after a warm-up the
// process's descriptors do not grow at all and its memory stays within a bound (what a leak of
// one frame buffer or one template a request would exceed well within the run).
TEST_F(FaceStress, SoakKeepsMemoryAndDescriptorsFlat) {
  MakeControl();
  const int cycles = stress::CyclesToRun(40);
  const int warmUp = std::max(5, cycles / 6);
  size_t memory = 0;
  int descriptors = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(ctrl_->OpenVISCameraDev(1, 0), 0);
    const int before = page_.count(DISPID_OnFaceModelStop);
    ASSERT_EQ(ctrl_->SendModelRequest(60, 3, 0.82f, 0), 0);
    ASSERT_TRUE(AwaitStops(before + 1, 0));
    EXPECT_EQ(ctrl_->CloseVISCameraDev(), 0);
    page_.got.clear();
    if (cycle == warmUp) {
      memory = ResidentBytes();
      descriptors = OpenDescriptors();
    }
  }
  const size_t grown = ResidentBytes() > memory ? ResidentBytes() - memory : 0;
  std::fprintf(stderr, "soak: %d requests, resident memory grew by %zu KiB after the warm-up, descriptors %d -> %d\n",
               cycles, grown / 1024, descriptors, OpenDescriptors());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // One frame buffer is 900 KiB; 30 requests leaking one each would pass 26 MiB.
  if (!kSanitized) {
    EXPECT_LT(grown, 8u << 20);
  }
}

}  // namespace
