// The control's camera wrappers and per-frame face pipeline on the real libraries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <opencv2/imgcodecs.hpp>

#include "SentrovaCtrl.h"
#include "camera/camera.h"
#include "face/pipeline.h"
#include "face_fixtures.h"
#include "face_texts.h"
#include "lenslink_testing.h"
#include "liveness_fixtures.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/text.h"

using namespace sentrova;
namespace vc = lenslink::virtualcam;

namespace {

TEST(CropRegion, ExamplesOfTheFacePicture) {
  // A 100 x 120 face in the middle: 250 x 300, cut to the 358 : 441 aspect.
  EXPECT_EQ(CropRegion(FaceRect{270, 180, 370, 300, 0, 0}), cv::Rect(199, 90, 243, 300));
  // At the left border the width is limited to 118 before the aspect step.
  cv::Rect r = CropRegion(FaceRect{10, 180, 110, 300, 0, 0});
  EXPECT_EQ(r.width, 118);
  EXPECT_EQ(r.height, 118 * 441 / 358);
  // A face filling the frame stays inside it.
  r = CropRegion(FaceRect{0, 0, 640, 480, 0, 0});
  EXPECT_EQ(r & cv::Rect(0, 0, 640, 480), r);
}

TEST(Normalisation, MappingOutOfFrameAndCoincidentEyes) {
  std::vector<uint8_t> src(640 * 480);
  std::mt19937 rng(7);
  for (auto& p : src) p = static_cast<uint8_t>(rng());
  EyeRecord e{};
  e.v[0] = 100, e.v[1] = 200, e.v[4] = 152, e.v[5] = 200;
  std::vector<uint8_t> out(112 * 144, 7);
  ASSERT_EQ(NormalizeFace112x144(out.data(), src.data(), e), 0);
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 112; ++x) ASSERT_EQ(out[y * 112 + x], src[(y + 156) * 640 + x + 70]) << x << "," << y;
  // The first pixel already lies outside: it alone is written.
  e.v[0] = 20, e.v[1] = 60, e.v[4] = 72, e.v[5] = 60;
  std::fill(out.begin(), out.end(), 7);
  EXPECT_EQ(NormalizeFace112x144(out.data(), src.data(), e), 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 7);
  // Coincident eyes have no direction: no face.
  e.v[0] = e.v[4] = 300, e.v[1] = e.v[5] = 200;
  EXPECT_EQ(NormalizeFace112x144(out.data(), src.data(), e), 1);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }));
}

TEST(Resize, FixedPointSteps) {
  // 1280 x 960 to 640 x 480: every other source pixel, no fractions.
  cv::Mat big(960, 1280, CV_8UC3);
  cv::randu(big, 0, 256);
  cv::Mat small(480, 640, CV_8UC3);
  ASSERT_TRUE(ResizeBgrBilinear(small.data, 480, 960, big.data, 1280, 640));
  for (int i = 0; i < 480; i += 37)
    for (int j = 0; j < 640; j += 29) EXPECT_EQ(small.at<cv::Vec3b>(i, j), big.at<cv::Vec3b>(2 * i, 2 * j));
  // 320 x 240 to 640 x 480: fractions 0 and 128 alternate.
  cv::Mat src(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  src.at<cv::Vec3b>(0, 0) = cv::Vec3b(100, 100, 100);
  src.at<cv::Vec3b>(0, 1) = cv::Vec3b(201, 201, 201);
  cv::Mat dst(480, 640, CV_8UC3);
  ASSERT_TRUE(ResizeBgrBilinear(dst.data, 480, 240, src.data, 320, 640));
  EXPECT_EQ(dst.at<cv::Vec3b>(0, 0)[0], 100);
  EXPECT_EQ(dst.at<cv::Vec3b>(0, 1)[0], (128 * 100 + 128 * 201) >> 8);
  EXPECT_EQ(dst.at<cv::Vec3b>(0, 2)[0], 201);
  EXPECT_FALSE(ResizeBgrBilinear(nullptr, 480, 240, src.data, 320, 640));
}

// A control with only the virtual cameras a test declares.
class WithCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    vc::setHardwareCamerasEnabled(false);
    vc::removeAllCameras();
  }
  void TearDown() override { vc::removeAllCameras(); }
};

TEST_F(WithCameras, OpenCodesIndexesAndDeviceLoss) {
  {
    CSentrovaCtrl ctrl;
    ASSERT_EQ(ctrl.CreateControlWindow(), 0);
    EXPECT_EQ(ctrl.GetVISCameraIndex(), -1);
    EXPECT_EQ(ctrl.OpenVISCameraDev(0, 0), -1);
    EXPECT_TRUE(ctrl.HasShowVIS());  // lClient 0 sets the mode, also when the open fails
    EXPECT_EQ(ctrl.CloseVISCameraDev(), 0);
    EXPECT_FALSE(ctrl.HasShowVIS());
    EXPECT_EQ(ctrl.DisplayVISVideoProWnd(), -1);
    EXPECT_EQ(ctrl.GetEnvironmentQulity(), 3);
    EXPECT_EQ(ctrl.SendModelRequest(60, 3, 0.82f, 0), -1);
  }
  // One camera the library cannot classify: it is the visible one, and there is no NIR.
  vc::CameraConfig plain;
  plain.pacing = vc::Pacing::Stepped;
  int id = vc::declareCamera(plain);
  CSentrovaCtrl ctrl;
  ASSERT_EQ(ctrl.CreateControlWindow(), 0);
  EXPECT_EQ(ctrl.GetVISCameraIndex(), 0);
  EXPECT_EQ(ctrl.GetNIRCameraIndex(), -1);
  EXPECT_EQ(ctrl.OpenNIRCameraDev(0, 0), -1);
  ASSERT_EQ(ctrl.OpenVISCameraDev(0, 0), 0);
  EXPECT_TRUE(ctrl.HasShowVIS());
  EXPECT_EQ(ctrl.OpenVISCameraDev(0, 0), 0);  // already open
  EXPECT_EQ(vc::step(id, 2), 2);
  EXPECT_EQ(ctrl.DisplayVISVideoProWnd(), 0);
  // Unplugging reaches the control's window, which closes the cameras.
  ASSERT_TRUE(vc::unplug(id));
  for (int i = 0; i < 100 && ctrl.VisCameraOpened(); ++i) {
    platform::waitForMessage(ctrl.Window(), 20);
    ctrl.PumpMessages();
  }
  EXPECT_FALSE(ctrl.VisCameraOpened());
  EXPECT_FALSE(ctrl.HasShowVIS());
}

// An unplug is heard whatever window the camera was opened with: a serving request ends with
// the camera-closed message (-2), the camera reports closed, and after a replug an open
// streams again.
TEST_F(WithCameras, UnplugEndsTheRequestInEveryOpeningMode) {
  struct Sink : EventSink {
    std::vector<std::pair<int32_t, std::string>> got;
    void OnEvent(int32_t dispid, const char*, const std::string& param) override { got.push_back({dispid, param}); }
  };
  const platform::WindowId pageWindow = platform::createWindow([](platform::Message&) { return 1; });
  struct Case {
    const char* name;
    int32_t lClient, handle;
  } cases[] = {{"no window", 1, 0}, {"page window", 1, static_cast<int32_t>(pageWindow)}, {"own window", 0, 0}};
  platform::ScopedFakeClock clock(1'000'000, /*autoAdvance=*/false);  // the request's time stands still
  const std::string lost = platform::gbkToUtf8(FixedMessage(-2, kVisCameraClosed.gbk));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id =
        fixtures::DeclareVisibleCamera({cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90))}, vc::Pacing::Stepped);
    Sink page;
    CSentrovaCtrl ctrl;
    ASSERT_EQ(ctrl.CreateControlWindow(), 0);
    ctrl.SetEventSink(&page);
    ASSERT_EQ(ctrl.OpenVISCameraDev(c.lClient, c.handle), 0);
    ASSERT_EQ(ctrl.SendModelRequest(600, 3, 0.82f, 0), 0);
    ASSERT_TRUE(vc::unplug(id));
    auto stops = [&] {
      int n = 0;
      for (const auto& m : page.got) n += m.first == DISPID_OnFaceModelStop;
      return n;
    };
    for (int i = 0; i < 250 && stops() == 0; ++i) {
      platform::waitForMessage(ctrl.Window(), 20);
      ctrl.PumpMessages();
    }
    ctrl.PumpMessages();
    ASSERT_EQ(stops(), 1);
    EXPECT_EQ(page.got.back().second, lost);
    EXPECT_FALSE(ctrl.VisCameraOpened());
    EXPECT_FALSE(ctrl.HasShowVIS());
    EXPECT_EQ(ctrl.SendModelRequest(60, 3, 0.82f, 0), -1);  // closed
    // Replugged and opened again, the camera streams: a new frame reaches the wrapper.
    ASSERT_TRUE(vc::replug(id));
    ASSERT_EQ(ctrl.OpenVISCameraDev(c.lClient, c.handle), 0);
    const uint64_t before = ctrl.VisCamera()->FrameSequence();
    ASSERT_EQ(vc::step(id, 1), 1);
    EXPECT_EQ(ctrl.VisCamera()->FrameSequence(), before + 1);
    EXPECT_EQ(ctrl.CloseVISCameraDev(), 0);
    vc::removeAllCameras();
  }
  platform::destroyWindow(pageWindow);
}

// GetEnvironmentQulity judges only a frame the camera delivered since it was opened; right
// after the open it waits briefly for one, and without one answers 4 (no assessment).
TEST_F(WithCameras, EnvironmentQualityNeedsARealFrame) {
  platform::ScopedFakeClock clock;  // the brief wait costs no real time
  const int id = fixtures::DeclareVisibleCamera({fixtures::YaleFrame("subject02.normal")}, vc::Pacing::Stepped);
  CSentrovaCtrl ctrl;
  ASSERT_EQ(ctrl.CreateControlWindow(), 0);
  EXPECT_EQ(ctrl.GetEnvironmentQulity(), 3);  // closed
  ASSERT_EQ(ctrl.OpenVISCameraDev(1, 0), 0);
  const int64_t t0 = platform::nowMillis();
  EXPECT_EQ(ctrl.GetEnvironmentQulity(), 4);
  EXPECT_EQ(platform::nowMillis() - t0, kFirstFrameWaitMs);
  ASSERT_EQ(vc::step(id, 1), 1);
  EXPECT_EQ(ctrl.GetEnvironmentQulity(), 0);  // a well-lit face
  EXPECT_EQ(ctrl.GetEnvironmentQulity(), 0);  // the newest frame again: no wait needed
  // Closed and reopened: the old frame is gone.
  EXPECT_EQ(ctrl.CloseVISCameraDev(), 0);
  ASSERT_EQ(ctrl.OpenVISCameraDev(1, 0), 0);
  EXPECT_EQ(ctrl.GetEnvironmentQulity(), 4);
}

// A face request that needs a model the control could not load is refused at once (1), and
// standard error and the log name the file; one that does not need it is accepted.
TEST_F(WithCameras, RequestNeedingAMissingModelIsRefusedAtOnceNamingTheFile) {
  const std::string work =
      std::string(std::getenv("SENTROVA_STATE_DIR")) + "/missing-model-" + std::to_string(::getpid());
  ::mkdir(work.c_str(), 0700);
  const std::string models = platform::systemDir();
  const std::string savedSystemDir = platform::setting("SENTROVA_SYSTEM_DIR");
  // The template models without the liveness models.
  ::mkdir((work + "/no-liveness").c_str(), 0700);
  for (const char* f : {"/Quvo_VIS_3.dat", "/Quvo_VIS_4.dat"})
    ASSERT_EQ(::symlink((models + f).c_str(), (work + "/no-liveness" + f).c_str()), 0);
  const std::string log = work + "/ocx.log";
  ::setenv("SENTROVA_OCX_LOG", log.c_str(), 1);
  const std::string tpl = "{\"feature\":\"{}\",\"num\":0}";
  struct Case {
    std::string systemDir, cascade;  // cascade "": the default model
    int level;
    int32_t model, recog;  // the two methods' answers
    std::string said;      // "" nothing
  } cases[] = {
      {models, work + "/no-cascade.xml", 0, 1, 1, "the face-detector model " + work + "/no-cascade.xml is missing"},
      {work + "/no-liveness", "", 1, 1, 1, "the liveness model " + work + "/no-liveness/QuvoModel0.dat is missing"},
      {work + "/no-liveness", "", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemDir + " " + c.cascade + " level " + std::to_string(c.level));
    ::setenv("SENTROVA_SYSTEM_DIR", c.systemDir.c_str(), 1);
    if (c.cascade.empty())
      ::unsetenv("SENTROVA_FACE_CASCADE");
    else
      ::setenv("SENTROVA_FACE_CASCADE", c.cascade.c_str(), 1);
    fixtures::DeclareVisibleCamera({cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90))}, vc::Pacing::Stepped);
    std::string err, logged;
    {
      CSentrovaCtrl ctrl;
      ASSERT_EQ(ctrl.CreateControlWindow(), 0);
      ASSERT_EQ(ctrl.OpenVISCameraDev(1, 0), 0);
      testing::internal::CaptureStderr();
      EXPECT_EQ(ctrl.SendModelRequest(60, 3, 0.82f, c.level), c.model);
      EXPECT_EQ(ctrl.SendVISRecogRequest(60, 3, 0.8f, 0.82f, c.level, tpl), c.recog);
      err = testing::internal::GetCapturedStderr();
      ctrl.CloseVISCameraDev();
      std::ifstream in(log);
      std::getline(in, logged, '\0');
    }
    if (c.said.empty()) {
      EXPECT_EQ(err.find("refused"), std::string::npos) << err;
    } else {
      for (const char* method : {"SendModelRequest", "SendVISRecogRequest"}) {
        const std::string line = std::string(method) + " refused: " + c.said;
        EXPECT_NE(err.find("sentrova: " + line + "\n"), std::string::npos) << err;
        EXPECT_NE(logged.find(line), std::string::npos);
      }
    }
    vc::removeAllCameras();
  }
  if (savedSystemDir.empty())
    ::unsetenv("SENTROVA_SYSTEM_DIR");
  else
    ::setenv("SENTROVA_SYSTEM_DIR", savedSystemDir.c_str(), 1);
  ::unsetenv("SENTROVA_FACE_CASCADE");
  ::unsetenv("SENTROVA_OCX_LOG");
  std::system(("rm -rf '" + work + "'").c_str());
}

// The own-window routing follows every OpenVISCameraDev call with lClient 0, whatever the
// camera's state; a call with a page window leaves it as it is; a close ends it.
TEST_F(WithCameras, OwnWindowRoutingFollowsEveryOwnWindowOpen) {
  fixtures::DeclareVisibleCamera({cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90))}, vc::Pacing::Stepped);
  const platform::WindowId pageWindow = platform::createWindow([](platform::Message&) { return 1; });
  const int32_t page = static_cast<int32_t>(pageWindow);
  struct Call {
    int32_t lClient, handle;  // lClient -1: CloseVISCameraDev
    int32_t result;
    bool ownWindow;  // the routing flag after the call
  };
  const std::vector<Call> calls = {
      {1, page, 0, false},  // into the page window: events
      {0, 0, 0, true},      // already open into the page window: the page now asks for its callbackfunction
      {1, page, 0, true},   // a page-window call leaves the routing as it is
      {-1, 0, 0, false},    // closed
      {0, 0, 0, true},      // own window
      {-1, 0, 0, false},
  };
  CSentrovaCtrl ctrl;
  ASSERT_EQ(ctrl.CreateControlWindow(), 0);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const Call& c = calls[i];
    EXPECT_EQ(c.lClient < 0 ? ctrl.CloseVISCameraDev() : ctrl.OpenVISCameraDev(c.lClient, c.handle), c.result);
    EXPECT_EQ(ctrl.HasShowVIS(), c.ownWindow);
  }
  platform::destroyWindow(pageWindow);
}

TEST_F(WithCameras, FramesArriveBottomUpAndOddFramesStayInTheBuffer) {
  cv::Mat top(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  top.rowRange(0, 10).setTo(cv::Scalar(255, 255, 255));  // white rows at the top
  int id = fixtures::DeclareVisibleCamera({top}, vc::Pacing::Stepped);
  VISCamera cam;
  cam.SetDeviceIndex(cam.FindCameraIndex());
  ASSERT_EQ(cam.DeviceIndex(), 0);
  ASSERT_EQ(cam.OpenCameraDevice(0, 0), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  uint64_t seq = 0;
  int32_t counter = 0;
  cv::Mat snap = cam.GetFrameSnapshot(&counter, &seq);
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(counter, 1);
  // Bottom-up: the white rows are the last rows of the buffer.
  EXPECT_EQ(snap.at<cv::Vec3b>(479, 5)[0], 255);
  EXPECT_EQ(snap.at<cv::Vec3b>(0, 5)[0], 0);
  // A frame that claims more bytes than the buffer holds is cut at the buffer's end.
  std::vector<uint8_t> huge(4 * Camera::kBufferBytes, 9);
  QUVO_BITMAPINFOHEADER h{};
  h.biWidth = 640;
  h.biHeight = 480;
  h.biBitCount = 24;
  h.biSizeImage = static_cast<uint32_t>(huge.size());
  cam.StoreCameraFrame(&h, huge.data());
  EXPECT_EQ(cam.GetFrameSnapshot().at<cv::Vec3b>(479, 639)[2], 9);
  // A 320 x 240 frame is scaled into the buffer; one that lies about its size is dropped.
  std::vector<uint8_t> quarter(320 * 240 * 3, 50);
  h.biWidth = 320;
  h.biHeight = 240;
  h.biSizeImage = static_cast<uint32_t>(quarter.size());
  cam.StoreCameraFrame(&h, quarter.data());
  EXPECT_EQ(cam.GetFrameSnapshot().at<cv::Vec3b>(200, 300)[0], 50);
  h.biSizeImage = 100;
  std::vector<uint8_t> tiny(100, 1);
  cam.StoreCameraFrame(&h, tiny.data());
  EXPECT_EQ(cam.GetFrameSnapshot().at<cv::Vec3b>(200, 300)[0], 50);
  EXPECT_EQ(cam.CloseCameraDevice(), 0);
  EXPECT_EQ(cam.CloseCameraDevice(), 0);
}

TEST_F(WithCameras, DestructionReleasesTheCameraWhenTheCloseIsRefused) {
  int id = fixtures::DeclareVisibleCamera({cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3))}, vc::Pacing::Stepped);
  QUVO_HANDLE handle = nullptr;
  {
    VISCamera cam;
    cam.SetDeviceIndex(cam.FindCameraIndex());
    ASSERT_EQ(cam.OpenCameraDevice(0, 0), 0);
    ASSERT_EQ(vc::step(id, 1), 1);
    handle = cam.Handle();
    lenslink::testing::refuseStops(true);
    EXPECT_EQ(cam.CloseCameraDevice(), 1);  // refused: the camera stays open
    EXPECT_TRUE(cam.Opened());
  }
  lenslink::testing::refuseStops(false);
  // The camera object is gone (its graph stopped and joined), not left running with its
  // callback on the freed wrapper; a frame now reaches nobody.
  CameraDevPro rec{};
  EXPECT_EQ(QUVO_GetCameraDevPro(handle, &rec), -1);
  EXPECT_EQ(vc::step(id, 1, 100), 0);
}

// The quality gate on real frames with the real detector, eye localiser and quality layer.
class Gate : public WithCameras {
 protected:
  void SetUp() override {
    WithCameras::SetUp();
    camId = fixtures::DeclareVisibleCamera({fixtures::YaleFrame("subject02.normal")}, vc::Pacing::Stepped);
    ASSERT_EQ(ctrl.CreateControlWindow(), 0);
    ASSERT_EQ(ctrl.OpenVISCameraDev(1, 0), 0);
    qa = InitImageQAParams(1, 1);
    std::memcpy(state, qa->state, sizeof state);
    ctx.vis = ctrl.VisCamera();
    ctx.qaParams = qa;
    ctx.qaState = state;
  }
  void TearDown() override {
    ctrl.CloseVISCameraDev();
    DestroyImageQAParams(qa);
    WithCameras::TearDown();
  }
  int camId = 0;
  CSentrovaCtrl ctrl;
  ImageQAParams* qa = nullptr;
  int32_t state[11];
  PipelineContext ctx;
};

TEST_F(Gate, StateCodesOverRealFrames) {
  cv::Mat good = fixtures::YaleFrame("subject02.normal"), dark, bright, blurred, shadow = good.clone();
  good.convertTo(dark, -1, 0.15, 0);
  good.convertTo(bright, -1, 1.0, 120);
  cv::GaussianBlur(good, blurred, cv::Size(0, 0), 3.0);
  shadow.colRange(320, 640).convertTo(shadow.colRange(320, 640), -1, 0.6, 0);
  struct Case {
    const char* name;
    cv::Mat frame;
    FaceState state;
  } cases[] = {
      {"good", good, FaceState::kUsed},
      {"no face", cv::Mat(480, 640, CV_8UC3, cv::Scalar(120, 120, 120)), FaceState::kNoFace},
      {"dark", dark, FaceState::kSceneTooDark},
      {"bright", bright, FaceState::kSceneTooBright},
      {"blurred", blurred, FaceState::kBlurred},
      {"half in shadow", shadow, FaceState::kUnevenLight},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassScratch scratch;
    cv::Mat f = c.frame.clone();
    FaceRect face{};
    EyeRecord eyes{};
    const FacePass pass = CheckFrameQuality(ctx, PassRequest{}, scratch, f, face, eyes);
    EXPECT_EQ(Code(pass.state), Code(c.state));
    if (c.state == FaceState::kUsed) {
      EXPECT_EQ(pass.facePicture.cols, 358);
      EXPECT_EQ(pass.facePicture.rows, 441);
      EXPECT_GT(eyes.v[4], eyes.v[0]);  // the first eye is on the image's left
    }
  }
  // With the templates complete the gate only detects, and cuts nothing.
  PassRequest full;
  full.templatesFull = true;
  PassScratch scratch;
  cv::Mat f = dark.clone();
  FaceRect face{};
  EyeRecord eyes{};
  const FacePass pass = CheckFrameQuality(ctx, full, scratch, f, face, eyes);
  EXPECT_TRUE(pass.state == FaceState::kUsed || pass.state == FaceState::kNoFace);
  EXPECT_TRUE(pass.facePicture.empty());
}

TEST_F(Gate, OnePassCollectsOneFeatureAndEncodesPictures) {
  FaceModel w(60, 3, &ctrl);
  PassScratch scratch;
  // The request began before the frame came (a pass takes only frames newer than its start).
  scratch.lastFrameSeq = ctrl.VisCamera()->FrameSequence();
  scratch.freshFrameWanted = false;
  ASSERT_EQ(vc::step(camId, 1), 1);
  FacePass pass = ProcessVisFrame(ctx, w.Request(), scratch);
  const cv::Mat picture = pass.facePicture;
  ASSERT_EQ(Code(w.ApplyPass(std::move(pass))), Code(FaceState::kUsed));
  ASSERT_EQ(w.Collected().size(), 1u);
  EXPECT_GT(RecordSize(w.Collected()[0]), 5u);
  std::vector<uint8_t> jpg;
  EXPECT_EQ(EncodeJpeg(picture, jpg), 0);
  ASSERT_GE(jpg.size(), 2u);
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
  EXPECT_EQ(EncodeJpeg(cv::Mat(), jpg), -1);
}

// The search around the last face: a second, larger face that comes into the frame beside
// the first is found at once, as the whole-frame search finds it (the detector's answer is
// the largest face), and kept in the passes after.
TEST_F(Gate, SearchAroundTheLastFaceFindsALargerFaceEnteringTheFrame) {
  auto orl = [](const std::string& name, cv::Size size, cv::Point at, cv::Mat& canvas) {
    cv::Mat face = cv::imread(std::string(SENTROVA_DATA_DIR) + "/faces/orl/" + name, cv::IMREAD_GRAYSCALE), big;
    ASSERT_FALSE(face.empty()) << name;
    cv::resize(face, big, size);
    big.copyTo(canvas(cv::Rect(at, size)));
  };
  cv::Mat alone(480, 640, CV_8UC1, cv::Scalar(110));
  orl("s1/1.pgm", cv::Size(161, 196), cv::Point(20, 200), alone);
  cv::Mat both = alone.clone();
  orl("s2/1.pgm", cv::Size(276, 336), cv::Point(340, 60), both);
  FaceSearchState search;
  FaceRect face{}, whole{};
  EyeRecord eyes{}, wholeEyes{};
  ASSERT_EQ(LocateFace(alone, face, eyes, &search), 0);
  EXPECT_LT(face.right, 320);  // the first face, on the left
  // Alone in the frame, the face is found around itself (the look for a larger one finds
  // nothing), so the search stays local.
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_EQ(LocateFace(alone, face, eyes, &search), 0);
    EXPECT_EQ(search.localPasses, pass);
  }
  for (int pass = 0; pass < 2 * FaceSearchState::kFullSearchEvery; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(LocateFace(both, face, eyes, &search), 0);
    ASSERT_EQ(LocateFace(both, whole, wholeEyes, nullptr), 0);
    EXPECT_GT(whole.left, 320);  // the whole frame's answer is the larger face on the right
    // The same face (the search around it may place the box a few pixels otherwise).
    const int32_t cx = (face.left + face.right) / 2, cy = (face.top + face.bottom) / 2;
    EXPECT_TRUE(cx > whole.left && cx < whole.right && cy > whole.top && cy < whole.bottom)
        << face.left << "," << face.top << " " << face.right << "," << face.bottom;
    EXPECT_NEAR(face.right - face.left, whole.right - whole.left, 8);
  }
}

// A scripted liveness detector: verdicts (and hints) in turn.
struct Scripted {
  std::vector<std::pair<int, int>> steps;  // (status, hint)
  size_t next = 0;
  int calls = 0;
  std::vector<int> resets;
} g_script;

int scriptedAlive(void*, int32_t, int32_t reset, int32_t* hint, uint8_t* flag, int32_t* status, const uint8_t*,
                  const uint8_t*, int32_t, int32_t, const int32_t*, const int32_t*, const uint8_t*, int32_t) {
  ++g_script.calls;
  g_script.resets.push_back(reset);
  auto s = g_script.steps[std::min(g_script.next++, g_script.steps.size() - 1)];
  *status = s.first;
  *hint = s.second;
  *flag = static_cast<uint8_t>(g_script.calls & 1);
  return 0;
}

TEST(LivenessStep, VerdictSequencesOnAScriptedDetector) {
  SetAliveDetector(&scriptedAlive);
  cv::Mat colour(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), grey(480, 640, CV_8UC1, cv::Scalar(5));
  std::vector<uint8_t> norm(112 * 144, 0);
  struct Case {
    const char* name;
    int level;
    std::vector<std::pair<int, int>> steps;
    std::vector<FaceState> states;  // per step
    bool live;
    std::vector<int> resets;
  } cases[] = {
      {"level 0", 0, {{-1, 0}}, {FaceState::kUsed}, true, {}},
      {"hints",
       1,
       {{-1, 1}, {-1, 2}, {-1, 0}, {0, 0}},
       {FaceState::kMoveBack, FaceState::kMoveCloser, FaceState::kLivenessRunning, FaceState::kUsed},
       true,
       {1, 0, 0, 0}},
      {"restart once, then not live",
       1,
       {{2, 0}, {1, 0}},
       {FaceState::kLivenessRunning, FaceState::kUsed},
       false,
       {1, 1}},
      {"restart, then live", 1, {{-2, 0}, {0, 0}}, {FaceState::kLivenessRunning, FaceState::kUsed}, true, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Scripted{};
    g_script.steps = c.steps;
    FaceModel w(60, 1, nullptr);
    for (size_t i = 0; i < c.states.size(); ++i) {
      EyeRecord e{};
      // The level of the case, and a fresh detector at its start; the rest is the workflow's.
      PassRequest req = w.Request();
      req.detLevel = c.level;
      if (i == 0) req.liveReset = true;
      FacePass pass = CheckLiveness(req, e, colour, grey, FaceRect{}, norm.data(), 0, static_cast<int32_t>(i));
      EXPECT_EQ(Code(w.ApplyPass(std::move(pass))), Code(c.states[i]));
    }
    EXPECT_TRUE(w.LivenessEnded());
    EXPECT_EQ(w.Live(), c.live);
    EXPECT_EQ(g_script.resets, c.resets);
    EXPECT_FALSE(w.LivePicture(0).empty());
  }
  SetAliveDetector(nullptr);
}

}  // namespace

// The detector's search around the last face finds the face that the whole-frame search finds,
// frame by frame, on the shared face sequences (moving, blinking faces of every Yale subject).
TEST(FaceSearch, AroundTheLastFaceFindsWhatTheWholeFrameSearchFinds) {
  int frames = 0, found = 0, local = 0;
  double worstOverlap = 1.0, worstEye = 0.0, minEyeDist = 1e9;
  for (const auto& src : nictora_fixtures::LoadFaces(SENTROVA_DATA_DIR)) {
    if (!src.yale || src.name.find(".normal") == std::string::npos) continue;
    nictora_fixtures::SequenceSpec spec;
    spec.frames = 40;
    nictora_fixtures::SequenceGenerator g(src, spec);
    FaceSearchState search;
    for (int i = 0; i < spec.frames; ++i) {
      SCOPED_TRACE(src.name + " frame " + std::to_string(i));
      const cv::Mat grey = g.frame(i).grey;
      FaceRect whole{}, tracked{};
      EyeRecord we{}, te{};
      const bool wasLocal = search.haveLast && search.localPasses < FaceSearchState::kFullSearchEvery;
      const int32_t a = LocateFace(grey, whole, we, nullptr);
      const int32_t b = LocateFace(grey, tracked, te, &search);
      ++frames;
      local += wasLocal;
      ASSERT_EQ(b, a);
      if (a != 0) continue;
      ++found;
      const cv::Rect ra(whole.left, whole.top, whole.right - whole.left, whole.bottom - whole.top);
      const cv::Rect rb(tracked.left, tracked.top, tracked.right - tracked.left, tracked.bottom - tracked.top);
      const double overlap = double((ra & rb).area()) / double((ra | rb).area());
      worstOverlap = std::min(worstOverlap, overlap);
      minEyeDist = std::min(minEyeDist, double(we.v[4] - we.v[0]));
      for (int k : {0, 4})
        worstEye = std::max(worstEye, std::hypot(double(we.v[k] - te.v[k]), double(we.v[k + 1] - te.v[k + 1])));
    }
  }
  std::fprintf(
      stderr,
      "frames %d, faces %d, searched around the last face %d, worst box overlap %.3f, worst eye shift %.1f px (eye distance >= %.0f px)\n",
      frames, found, local, worstOverlap, worstEye, minEyeDist);
  EXPECT_GT(found, frames * 3 / 4);
  EXPECT_GT(local, frames / 2);
  // The same face: the same box and the same eyes on every frame.
  EXPECT_EQ(worstOverlap, 1.0);
  EXPECT_EQ(worstEye, 0.0);
}
