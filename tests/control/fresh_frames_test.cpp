// Only what the camera shows now counts: face requests on a real camera wrapper (a stepped
// virtual camera) and the real frame acquisition, with the analysis of a frame scripted, on
// the fake clock. A camera that never starts, one that stops mid-request, one closed and
// reopened with nothing new, a frame from before the request: none of them may give a
// verdict; the page hears of the silent camera as a camera fault (state 5).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "camera/camera.h"
#include "face/face_business.h"
#include "face/pipeline.h"
#include "face_fixtures.h"
#include "face_texts.h"
#include "json_text.h"
#include "messages.h"
#include "platform/clock.h"

using namespace sentrova;
namespace vc = lenslink::virtualcam;

namespace {

// A scripted engine: every record is {0, L = 1, id}; any two sound records score 1.0, so a
// request that collects its probes succeeds whatever they show.
constexpr int32_t kFeatLen = 64;
int32_t fLen() { return kFeatLen; }
int32_t fScore(float* s, const uint8_t*, const uint8_t*) {
  *s = 1.0f;
  return 0;
}
int32_t fCompress(const float*, uint8_t* rec) {
  rec[0] = 0;
  return 0;
}
int32_t fFloats() { return 4; }
bool fReady() { return true; }

FeatureBuffer record(int id) {
  FeatureBuffer b(8 * kFeatLen, 0);
  int32_t one = 1;
  std::memcpy(b.data() + 1, &one, 4);
  b[5] = static_cast<uint8_t>(id);
  return b;
}

// One template, as a page passes it back.
std::string templatesText() {
  Json::Value inner(Json::objectValue);
  const FeatureBuffer r = record(1);
  inner["0"] = Base64Encode(r.data(), 6);
  Json::Value t(Json::objectValue);
  t["feature"] = WriteCompactJson(inner);
  t["iscompress"] = 1;
  t["num"] = 1;
  return WriteCompactJson(t);
}

// A step of the camera before a pass: deliver n frames (0: none), or close the camera.
constexpr int kClose = -1;

struct CameraOwner : FaceOwner {
  std::unique_ptr<VISCamera> cam;  // made once the virtual camera is declared
  PipelineContext ctx;
  platform::WindowId window = 0;
  int camId = 0;
  std::deque<int> script;  // one entry per pass; after it, nothing is delivered
  int analysed = 0;        // frames the passes got
  int nextProbe = 10;

  platform::WindowId NotifyWindow() override { return window; }
  bool VisCameraOpened() override { return cam->Opened(); }
  int32_t NirCameraIndex() override { return -1; }
  bool StillCameraUsable() override { return false; }
  FacePass GrabStillFrame(const PassRequest&, PassScratch&) override { return PassState(FaceState::kCameraFault); }
  std::vector<uint8_t> EncodeJpeg(const cv::Mat& m) override {
    return m.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
  }
  void WakeFrameWaiters() override { cam->WakeWaiters(); }
  FacePass ProcessVisFrame(const PassRequest& req, PassScratch& scratch) override {
    // The request's start is marked before this pass's frames come (as when the camera
    // delivers while the worker waits).
    if (scratch.freshFrameWanted) {
      scratch.lastFrameSeq = cam->FrameSequence();
      scratch.freshFrameWanted = false;
    }
    if (!script.empty()) {
      const int step = script.front();
      script.pop_front();
      if (step == kClose) {
        cam->CloseCameraDevice();
      } else if (step > 0) {
        EXPECT_EQ(vc::step(camId, step), step);
      }
    }
    if (!AcquireVisFrame(ctx, scratch, kFrameWaitMs, req.stopAsked)) return NoFramePass();
    ++analysed;
    FacePass pass;
    if (!req.templatesFull) {
      pass.feature = record(nextProbe++);
      pass.facePicture = cv::Mat(441, 358, CV_8UC3, cv::Scalar(1, 2, 3));
    } else {
      pass.live = LiveVerdict::kLive;
      pass.feature = record(99);
    }
    return pass;
  }
};

class FreshFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    FaceEngine e{fLen, fScore, fCompress, fFloats, fReady};
    SetFaceEngine(&e);
    vc::setHardwareCamerasEnabled(false);
    vc::removeAllCameras();
    owner.camId =
        fixtures::DeclareVisibleCamera({cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 80, 120))}, vc::Pacing::Stepped);
    owner.cam = std::make_unique<VISCamera>();
    owner.cam->SetDeviceIndex(owner.cam->FindCameraIndex());
    ASSERT_EQ(owner.cam->OpenCameraDevice(0, 0), 0);
    owner.ctx.vis = owner.cam.get();
    owner.window = platform::createWindow([this](platform::Message& m) {
      kinds.push_back(static_cast<int>(m.wParam));
      texts.push_back(m.text ? *m.text : std::string());
      return 1;
    });
  }
  void TearDown() override {
    platform::destroyWindow(owner.window);
    owner.cam->CloseCameraDevice();
    vc::removeAllCameras();
    SetFaceEngine(nullptr);
  }
  int count(int kind, const std::string& text = std::string()) const {
    int n = 0;
    for (size_t i = 0; i < kinds.size(); ++i) n += kinds[i] == kind && (text.empty() || texts[i] == text);
    return n;
  }

  platform::ScopedFakeClock clock;
  CameraOwner owner;
  std::vector<int> kinds;
  std::vector<std::string> texts;
};

TEST_F(FreshFrames, NoVerdictWithoutNewFramesAndTheSilenceIsACameraFault) {
  const std::string fault = FixedMessage(5, kFaceStateTexts[4].gbk);
  const std::string tooDark = FixedMessage(12, kFaceStateTexts[11].gbk);
  const std::string timeout = FixedMessage(-1, kTimeout.gbk);
  const std::string closed = FixedMessage(-2, kVisCameraClosed.gbk);
  struct Case {
    const char* name;
    bool recog;
    int features;
    int before;   // frames delivered before the request
    bool reopen;  // the camera closed and opened again before the request
    std::deque<int> during;
    int analysed;      // frames the passes got
    int faults;        // camera-fault states told
    std::string stop;  // empty: the result, RETURNID 0
  } cases[] = {
      {"never starts: verification", true, 1, 0, false, {}, 0, 1, timeout},
      {"never starts: enrolment", false, 3, 0, false, {}, 0, 1, timeout},
      {"stops mid-request: verification", true, 3, 0, false, {1, 1}, 2, 1, timeout},
      {"stops mid-request: enrolment makes one template of its one frame", false, 3, 0, false, {1}, 1, 1, timeout},
      {"closed and reopened with nothing new", true, 1, 3, true, {}, 0, 1, timeout},
      {"a frame from before the request", true, 1, 2, false, {}, 0, 1, timeout},
      {"closed mid-request", true, 3, 0, false, {1, kClose}, 1, 0, closed},
      {"frames flow: verification", true, 1, 2, false, {1, 1}, 2, 0, ""},
      {"frames flow: enrolment", false, 3, 0, false, {1, 1, 1, 1}, 4, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kinds.clear();
    texts.clear();
    if (!owner.cam->Opened()) {
      ASSERT_EQ(owner.cam->OpenCameraDevice(0, 0), 0);
    }
    if (c.before) {
      ASSERT_EQ(vc::step(owner.camId, c.before), c.before);
    }
    if (c.reopen) {
      ASSERT_EQ(owner.cam->CloseCameraDevice(), 0);
      ASSERT_EQ(owner.cam->OpenCameraDevice(0, 0), 0);
    }
    owner.script = c.during;
    owner.analysed = 0;
    const std::string ask = "{\"maxTime\":6,\"modelFeatNum\":" + std::to_string(c.features) + "}";
    std::unique_ptr<FaceBusiness> w;
    if (c.recog) {
      auto r = std::make_unique<FaceRecog>(60, 3, &owner);
      Json::Value req(Json::objectValue);
      req["features"] = templatesText();
      req["maxTime"] = 6;
      req["modelFeatNum"] = c.features;
      req["recogType"] = 0;
      req["visThresh"] = 0.5;
      ASSERT_EQ(r->startFaceBusiness(WriteCompactJson(req), 0.82f, 0), 0);
      w = std::move(r);
    } else {
      w = std::make_unique<FaceModel>(60, 3, &owner);
      ASSERT_EQ(w->startFaceBusiness(ask, 0.82f, 0), 0);
    }
    w->WaitForWorker();
    platform::pumpMessages(owner.window);
    EXPECT_EQ(owner.analysed, c.analysed);
    EXPECT_EQ(count(NOTIFY_STATE_CHANGE, fault), c.faults);
    EXPECT_EQ(count(NOTIFY_STATE_CHANGE, tooDark), 0);
    EXPECT_EQ(count(NOTIFY_STATE_CHANGE), c.faults);  // nothing else was told of the silent camera
    ASSERT_EQ(count(NOTIFY_STOP), 1);
    if (!c.recog) {
      EXPECT_EQ(count(NOTIFY_STEP), std::min(c.analysed, c.features));
      EXPECT_EQ(w->Collected().size(), static_cast<size_t>(std::min(c.analysed, c.features)));
    }
    Json::Value res;
    ASSERT_TRUE(ParseJson(texts.back(), res));
    if (c.stop.empty()) {
      EXPECT_EQ(res["RETURNID"].asInt(), 0) << texts.back().substr(0, 200);
    } else {
      EXPECT_EQ(texts.back(), c.stop);
    }
  }
}

TEST_F(FreshFrames, CameraWrapperHandsOutEachFrameOnceAndForgetsItWhenClosed) {
  cv::Mat out;
  uint64_t seq = 0;
  // Nothing delivered yet: the wait runs its time on the platform clock and gives nothing.
  const int64_t t0 = platform::nowMillis();
  EXPECT_FALSE(owner.cam->TakeFrameNewerThan(0, 200, out, &seq));
  EXPECT_EQ(platform::nowMillis() - t0, 200);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(vc::step(owner.camId, 1), 1);
  ASSERT_TRUE(owner.cam->TakeFrameNewerThan(0, 200, out, &seq));
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(out.at<cv::Vec3b>(100, 100)[2], 120);
  EXPECT_FALSE(owner.cam->TakeFrameNewerThan(seq, 200, out, nullptr));  // the same frame is not new
  // A wait that its caller abandons ends at once.
  const int64_t t1 = platform::nowMillis();
  EXPECT_FALSE(owner.cam->TakeFrameNewerThan(seq, 200, out, nullptr, [] { return true; }));
  EXPECT_EQ(platform::nowMillis(), t1);
  // Closed, the camera shows nothing; reopened, nothing until a new frame comes.
  ASSERT_EQ(owner.cam->CloseCameraDevice(), 0);
  uint64_t snapSeq = 7;
  cv::Mat snap = owner.cam->GetFrameSnapshot(nullptr, &snapSeq);
  EXPECT_EQ(snapSeq, 0u);
  EXPECT_EQ(cv::countNonZero(snap.reshape(1)), 0);
  EXPECT_FALSE(owner.cam->TakeFrameNewerThan(0, 200, out, nullptr));
  ASSERT_EQ(owner.cam->OpenCameraDevice(0, 0), 0);
  EXPECT_FALSE(owner.cam->TakeFrameNewerThan(0, 200, out, nullptr));
  ASSERT_EQ(vc::step(owner.camId, 1), 1);
  ASSERT_TRUE(owner.cam->TakeFrameNewerThan(0, 200, out, &seq));
  EXPECT_EQ(seq, 2u);
}

}  // namespace
