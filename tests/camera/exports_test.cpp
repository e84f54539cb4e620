// The camera library through its exports, on virtual cameras.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <atomic>
#include <thread>

#include "camera_test_util.h"
#include "platform/clock.h"

namespace camtest {
namespace {

const uint32_t kWmGraphNotify = platform::kWmUser + 20;

// ------------------------------------------------------------------ call log

TEST_F(CameraFixture, CallLogRecordsHaveExactBytes) {
  platform::ScopedFakeClock clock(5'000'000, false);
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;  // January
  t.tm_mday = 7;
  t.tm_wday = 0;  // Sunday
  t.tm_hour = 0;  // midnight
  t.tm_min = 5;
  t.tm_sec = 9;
  lenslink::testing::setCallLogTimeAnchor(t);
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  ASSERT_NE(h, nullptr);
  clock.clock().advanceMillis(61'000);
  QUVO_HANDLE none = nullptr;
  EXPECT_EQ(QUVO_ReleaseCameraObj(&none), -1);
  EXPECT_EQ(QUVO_ReleaseCameraObj(&h), 0);

  // GBK: 当前系统时间 年 月 日 星期 日 时 分 秒
  const std::string head = "\r\r\n[]\xb5\xb1\xc7\xb0\xcf\xb5\xcd\xb3\xca\xb1\xbc\xe4: ";
  auto record = [&](const std::string& date, const std::string& clockText, const std::string& name, bool ok) {
    return head + date + "\xd0\xc7\xc6\xda\xc8\xd5 " + clockText + "\r\r\n<<Function Name:   " + name +
           "\r\r\n<<Call Result:   " + (ok ? "  OK! \r\n" : "  FAIL! \r\n");
  };
  const std::string date = "2024\xc4\xea 01\xd4\xc2 07\xc8\xd5 ";
  const std::string expected =
      record(date, "00\xca\xb1 05\xb7\xd6 09\xc3\xeb ", "QUVO_CreateCameraObj", true) +
      record(date, "00\xca\xb1 06\xb7\xd6 10\xc3\xeb ", "QUVO_ReleaseCameraObj: Invalid Para", false) +
      record(date, "00\xca\xb1 06\xb7\xd6 10\xc3\xeb ", "QUVO_ReleaseCameraObj", true);
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(head.size(), 19u);
}

TEST_F(CameraFixture, CallLogOnlyWhenSwitchIsExactlyOne) {
  struct Case {
    int value;  // -1: no value in the registry
    bool logs;
  };
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{-1, false}, Case{1, true}}) {
    clearLog();
    std::remove((dir_ + "/registry.txt").c_str());
    if (c.value >= 0) setLogSwitch(static_cast<uint32_t>(c.value));
    lenslink::testing::reloadLogSwitch();
    EXPECT_EQ(QUVO_EnumSysCameraDev(), 0);
    EXPECT_EQ(!log().empty(), c.logs) << "switch " << c.value;
  }
}

TEST_F(CameraFixture, CallLogMakesItsFolderAndPassesOverAPipe) {
  const std::string folder = dir_ + "/Score";
  setenv("SENTROVA_CAMERA_LOG", (folder + "/VideoOperateLog.txt").c_str(), 1);
  vc::declareCamera(desc());
  EXPECT_EQ(QUVO_EnumSysCameraDev(), 1);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(readFile(folder + "/VideoOperateLog.txt").find("QUVO_EnumSysCameraDev"), std::string::npos);
  // A named pipe at the log path with nobody reading it: the call neither waits nor writes.
  const std::string pipe = dir_ + "/pipe.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  setenv("SENTROVA_CAMERA_LOG", pipe.c_str(), 1);
  CameraDevPro r{};
  EXPECT_EQ(QUVO_GetSpecialCamPro(0, &r), 0);
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A call log that cannot be written (a folder nobody may write, a path under a file, not a
// regular file) is said once on standard error with the file and the reason, and once more when
// it can be written again; the calls go on.
TEST_F(CameraFixture, UnwritableCallLogIsSaidOnceAndItsRecoveryOnce) {
  std::string readOnly = "/sys";  // root may write any folder of ours, but none in /sys
  if (::geteuid() != 0) {
    readOnly = dir_ + "/read-only";
    ::mkdir(readOnly.c_str(), 0500);
  }
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"/dev/full", "it is not a regular file"},
      {readOnly + "/VideoOperateLog.txt", std::strerror(EACCES)},
      {dir_ + "/file/VideoOperateLog.txt", std::strerror(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("SENTROVA_CAMERA_LOG", c.path.c_str(), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QUVO_EnumSysCameraDev(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sentrova: the camera call log " + c.path +
                                                          " cannot be written (" + c.reason +
                                                          "); its lines are lost until it can\n");
  }
  std::remove((dir_ + "/file").c_str());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(QUVO_EnumSysCameraDev(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sentrova: the camera call log " + dir_ + "/file/VideoOperateLog.txt can be written again\n");
  if (readOnly != "/sys") ::chmod(readOnly.c_str(), 0700);
}

// ------------------------------------------------------------------ enumeration and identity

TEST_F(CameraFixture, NoCamerasCountsZeroAndLogsTheEnumerator) {
  EXPECT_EQ(QUVO_EnumSysCameraDev(), 0);
  EXPECT_TRUE(logged("QUVO_EnumSysCameraDev--CreateClassEnumerator", true));
  CameraDevPro r{};
  EXPECT_EQ(QUVO_GetSpecialCamPro(0, &r), -1);
}

TEST_F(CameraFixture, TwoCamerasIndexTable) {
  vc::CameraConfig a = desc();
  a.friendlyName = "Front";
  a.vid = 0x0abc;
  a.pid = 0x12ef;
  vc::CameraConfig b = desc();
  b.friendlyName = "Side";
  vc::declareCamera(a);
  vc::declareCamera(b);
  EXPECT_EQ(QUVO_EnumSysCameraDev(), 2);
  EXPECT_TRUE(logged("QUVO_EnumSysCameraDev", false));

  CameraDevPro r{};
  ASSERT_EQ(QUVO_GetSpecialCamPro(0, &r), 0);
  EXPECT_EQ(r.bFound, 1);
  EXPECT_EQ(r.nVid, 0xabc);
  EXPECT_EQ(r.nPid, 0x12ef);
  EXPECT_EQ(std::u16string(r.szFriendlyName), u"Front");
  EXPECT_NE(std::u16string(r.szDevicePath).find(u"vid_0abc&pid_12ef"), std::u16string::npos);
  ASSERT_EQ(QUVO_GetSpecialCamPro(1, &r), 0);
  EXPECT_EQ(std::u16string(r.szFriendlyName), u"Side");

  CameraDevPro untouched;
  std::memset(&untouched, 0x5a, sizeof untouched);
  CameraDevPro copy = untouched;
  EXPECT_EQ(QUVO_GetSpecialCamPro(2, &copy), -1);
  EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);
  EXPECT_TRUE(logged("QUVO_GetSpecialCamPro: FindCaptureDevice", true));
  EXPECT_EQ(QUVO_GetSpecialCamPro(-1, &r), -1);
  EXPECT_TRUE(logged("QUVO_GetSpecialCamPro: Invalid Para", true));
  EXPECT_EQ(QUVO_GetSpecialCamPro(0, nullptr), -1);
}

TEST_F(CameraFixture, VendorAndProductIdsFromDisplayNames) {
  struct Case {
    const char* name;
    int vid;
    int pid;
  };
  const Case cases[] = {
      {"@device:pnp:\\\\?\\usb#vid_0abc&pid_12ef&mi_00#7&1", 0xabc, 0x12ef},
      {"@device:pnp:\\\\?\\usb#vid_0ABC&pid_12ef", -273, 0x12ef},  // digits 0, -1, -1, -1
      {"@device:pnp:\\\\?\\usb#VID_0C45&PID_6366", 0, 0},          // upper-case keys are not found
      {"@device:pnp:\\\\?\\root#camera#0000", 0, 0},               // neither key
      {"usb#vid_0a", 0xa, 0},                                      // name ends after two digits
      {"usb#vid", 0, 0},                                           // name ends at the key
      {"vid_1234", 0x1234, 0},
  };
  for (const Case& c : cases) {
    vc::removeAllCameras();
    vc::CameraConfig s = desc();
    s.displayName = c.name;
    vc::declareCamera(s);
    CameraDevPro r{};
    ASSERT_EQ(QUVO_GetSpecialCamPro(0, &r), 0) << c.name;
    EXPECT_EQ(r.nVid, c.vid) << c.name;
    EXPECT_EQ(r.nPid, c.pid) << c.name;
  }
}

TEST_F(CameraFixture, ClassificationByExtensionUnitThenTable) {
  using XU = vc::ExtensionUnit;
  struct Case {
    XU xu;
    int vid, pid;
    int vis, nir;
  };
  const Case cases[] = {
      {XU::NearInfrared, 0x0c45, 0x6366, 0, 1},  // the camera's answer wins over the table
      {XU::Visible, 0x0c45, 0x6367, 1, 0},      {XU::None, 0x0c45, 0x6366, 1, 0},  // table: visible
      {XU::None, 0x1bcf, 0x2c88, 0, 1},                                            // table: near infrared
      {XU::NoAnswer, 0x0c45, 0x6367, 0, 1},                                        // no probe answer: table
      {XU::Unknown, 0x1bcf, 0x2c87, 1, 0},                                         // neither kind: table
      {XU::None, 0x1234, 0x5678, 0, 0},  // unknown camera: both 0, still found
  };
  for (const Case& c : cases) {
    vc::removeAllCameras();
    vc::CameraConfig s = desc();
    s.extensionUnit = c.xu;
    s.vid = c.vid;
    s.pid = c.pid;
    vc::declareCamera(s);
    CameraDevPro r{};
    ASSERT_EQ(QUVO_GetSpecialCamPro(0, &r), 0);
    EXPECT_EQ(r.bVisCamera, c.vis) << std::hex << c.vid << ":" << c.pid;
    EXPECT_EQ(r.bNirCamera, c.nir) << std::hex << c.vid << ":" << c.pid;
    EXPECT_EQ(r.bFound, 1);
  }
}

TEST_F(CameraFixture, UnreadableFriendlyNameFailsButKeepsIdentity) {
  vc::CameraConfig s = desc();
  s.friendlyNameReadable = false;
  s.vid = 0x0c45;
  s.pid = 0x6366;
  vc::declareCamera(s);
  CameraDevPro r{};
  EXPECT_EQ(QUVO_GetSpecialCamPro(0, &r), -1);
  EXPECT_EQ(r.nVid, 0x0c45);
  EXPECT_EQ(r.bVisCamera, 1);
  EXPECT_EQ(r.bFound, 1);
  EXPECT_NE(r.szDevicePath[0], 0);
  EXPECT_EQ(r.szFriendlyName[0], 0);
}

// ------------------------------------------------------------------ open, formats, frames

TEST_F(CameraFixture, ConnectTable) {
  struct Case {
    const char* subtype;
    int openResult;
    int format;  // code handed to the callback
  };
  const Case cases[] = {
      {"RGB24", 0, QUVO_FORMAT_RGB24},  // accepted directly
      {"YUYV", 0, QUVO_FORMAT_RGB24},   // converter inserted
      {"MJPG", 0, QUVO_FORMAT_RGB24},   // decoder inserted
      {"UYVY", 0, QUVO_FORMAT_UYVY},    // only the fallback connects
      {"GREY", -1, 0},                  // nothing connects
  };
  for (const Case& c : cases) {
    vc::removeAllCameras();
    const int id = vc::declareCamera(desc(c.subtype));
    Collector col;
    QUVO_HANDLE h = QUVO_CreateCameraObj();
    CameraDevPro r = settings(&col);
    ASSERT_EQ(QUVO_SetCameraDevPro(h, &r), 0);
    EXPECT_EQ(QUVO_OpenCamerDev(h), c.openResult) << c.subtype;
    if (c.openResult == 0) {
      ASSERT_EQ(vc::step(id, 2), 2) << c.subtype;
      ASSERT_EQ(col.count(), 2u);
      EXPECT_EQ(col.frames[0].format, c.format) << c.subtype;
      const uint32_t expectBytes = c.format == QUVO_FORMAT_UYVY ? 640u * 480u * 2u : 640u * 480u * 3u;
      EXPECT_EQ(col.frames[0].header.biSizeImage, expectBytes) << c.subtype;
      EXPECT_EQ(col.frames[0].header.biWidth, 640);
      EXPECT_EQ(col.frames[0].header.biHeight, 480);
    } else {
      EXPECT_TRUE(logged("QUVO_OpenCameraDev: InitCaptureDevice", true));
    }
    EXPECT_EQ(QUVO_ReleaseCameraObj(&h), 0);
  }
}

TEST_F(CameraFixture, FramesArriveBottomUpWithHeaderIndexAndUser) {
  const int id = vc::declareCamera(desc());
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col, 0);
  ASSERT_EQ(QUVO_SetCameraDevPro(h, &r), 0);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(id, 3), 3);
  ASSERT_EQ(col.count(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const Collected& f = col.frames[k];
    EXPECT_EQ(f.header.biSize, 40u);
    EXPECT_EQ(f.header.biBitCount, 24);
    EXPECT_EQ(f.header.biCompression, 0u);
    EXPECT_EQ(f.header.biSizeImage, 921600u);
    EXPECT_EQ(f.devIndex, 0);
    EXPECT_EQ(f.user, &col);
    uint32_t counter = 99;
    ASSERT_TRUE(vc::readStampedCounter(f.bytes.data(), 640, 480, 1920, &counter));
    EXPECT_EQ(counter, k);
  }
  // Bottom-up: the pattern's top-left (black or white stamp) is in the last row; the
  // pattern's bars are white at the left, so the first row (the image's bottom) starts white.
  const uint8_t* bottomRow = col.frames[0].bytes.data();
  EXPECT_EQ(bottomRow[0], 255);
  const uint8_t* topRow = col.frames[0].bytes.data() + 479 * 1920;
  EXPECT_EQ(topRow[0], 0);  // frame 0 stamps a zero bit: black
  EXPECT_EQ(QUVO_CloseCamerDev(h), 0);
  EXPECT_EQ(QUVO_ReleaseCameraObj(&h), 0);
}

TEST_F(CameraFixture, MemoryFramesAreDeliveredAsGiven) {
  vc::CameraConfig s = desc();
  vc::Frame f;
  f.width = 640;
  f.height = 480;
  f.bgr.assign(640 * 480 * 3, 0);
  for (int x = 0; x < 640; ++x) f.bgr[static_cast<size_t>(x) * 3 + 2] = 200;  // top row red
  s.frames = {f};
  const int id = vc::declareCamera(s);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  const std::vector<uint8_t>& b = col.frames.at(0).bytes;
  EXPECT_EQ(b[479 * 1920 + 2], 200);  // the top row is the last row delivered
  EXPECT_EQ(b[2], 0);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, FrameFolderPlaysInNameOrder) {
  const std::string folder = SENTROVA_DATA_DIR "/faces/yale";
  vc::CameraConfig s = desc();
  s.frameFiles = {folder + "/subject01.normal.png", folder + "/subject02.normal.png"};
  const int id = vc::declareCamera(s);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(id, 3), 3);
  ASSERT_EQ(col.count(), 3u);
  EXPECT_EQ(col.frames[0].header.biSizeImage, 921600u);
  EXPECT_NE(col.frames[0].bytes, col.frames[1].bytes);
  EXPECT_EQ(col.frames[0].bytes, col.frames[2].bytes);  // looped
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, RealTimePacingFollowsThePlatformClock) {
  platform::ScopedFakeClock clock(1'000'000, false);
  vc::CameraConfig s = desc();
  s.pacing = vc::Pacing::RealTime;
  const int id = vc::declareCamera(s);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_TRUE(col.waitFor(1));  // frame 0 is due at once
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(col.count(), 1u);  // the clock has not moved
  clock.clock().advanceMicros(66'666);
  ASSERT_TRUE(col.waitFor(2));
  clock.clock().advanceMicros(2 * 66'667);
  ASSERT_TRUE(col.waitFor(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(col.count(), 4u);
  EXPECT_EQ(vc::framesDelivered(id), 4u);
  EXPECT_EQ(QUVO_CloseCamerDev(h), 0);  // stops at once although the fake clock stands still
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, OpenTwiceRunsTheSameGraphAndCloseTwiceIsFine) {
  const int id = vc::declareCamera(desc());
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  EXPECT_EQ(vc::step(id, 1), 1);
  EXPECT_EQ(QUVO_CloseCamerDev(h), 0);
  EXPECT_EQ(QUVO_CloseCamerDev(h), 0);
  EXPECT_FALSE(vc::isStreaming(id));
  EXPECT_EQ(vc::step(id, 1, 50), 0);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  EXPECT_EQ(vc::step(id, 1), 1);
  EXPECT_EQ(col.count(), 2u);
  EXPECT_EQ(QUVO_ReleaseCameraObj(&h), 0);
}

TEST_F(CameraFixture, StreamFormatRule) {
  struct Case {
    std::vector<vc::Format> formats;
    int reqW, reqH;
    int32_t expectW, expectH;
  };
  const Case cases[] = {
      // The width matches: 640 x 720 stays, the size check looks at one side only.
      {{{"RGB24", 640, 720, 333333}, {"RGB24", 640, 480, 333333}}, 640, 480, 640, 720},
      // Neither matches: 640 x 480 is set.
      {{{"YUYV", 1280, 720, 333333}, {"YUYV", 640, 480, 333333}}, 640, 480, 640, 480},
      // Already right.
      {{{"RGB24", 640, 480, 333333}}, 640, 480, 640, 480},
      // No size asked: the device's format stays.
      {{{"RGB24", 320, 240, 333333}}, 0, 0, 320, 240},
  };
  for (const Case& c : cases) {
    vc::removeAllCameras();
    vc::CameraConfig s = desc();
    s.formats = c.formats;
    const int id = vc::declareCamera(s);
    Collector col;
    QUVO_HANDLE h = QUVO_CreateCameraObj();
    CameraDevPro r = settings(&col);
    r.nWidth = c.reqW;
    r.nHeight = c.reqH;
    QUVO_SetCameraDevPro(h, &r);
    ASSERT_EQ(QUVO_OpenCamerDev(h), 0) << c.expectW << "x" << c.expectH;
    ASSERT_EQ(vc::step(id, 1), 1);
    EXPECT_EQ(col.frames.at(0).header.biWidth, c.expectW);
    EXPECT_EQ(col.frames.at(0).header.biHeight, c.expectH);
    EXPECT_EQ(col.frames.at(0).header.biSizeImage, static_cast<uint32_t>(c.expectW * c.expectH * 3));
    QUVO_ReleaseCameraObj(&h);
  }
}

TEST_F(CameraFixture, SettingsOnBuiltCameraKeepIdentityAndLeaveItRunning) {
  vc::CameraConfig s = desc();
  s.vid = 0x0c45;
  s.pid = 0x6366;
  s.friendlyName = "Front";
  const int id = vc::declareCamera(s);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(QUVO_CloseCamerDev(h), 0);
  // Stopped, built: a settings call with no size applies the interval and runs the camera.
  CameraDevPro again = settings(&col);
  again.nWidth = 0;
  again.nFrameInterval = 333333;
  ASSERT_EQ(QUVO_SetCameraDevPro(h, &again), 0);
  EXPECT_TRUE(vc::isStreaming(id));
  CameraDevPro out{};
  ASSERT_EQ(QUVO_GetCameraDevPro(h, &out), 0);
  EXPECT_EQ(out.nVid, 0x0c45);
  EXPECT_EQ(out.nPid, 0x6366);
  EXPECT_EQ(out.bVisCamera, 1);
  EXPECT_EQ(out.bFound, 1);
  EXPECT_EQ(std::u16string(out.szFriendlyName), u"Front");
  EXPECT_EQ(out.nFrameInterval, 333333);
  ASSERT_EQ(vc::step(id, 1), 1);
  EXPECT_EQ(col.frames.at(0).header.biWidth, 640);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, RunFailureIsRecorded) {
  vc::CameraConfig s = desc();
  s.failRun = true;
  vc::declareCamera(s);
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(nullptr);
  QUVO_SetCameraDevPro(h, &r);
  EXPECT_EQ(QUVO_OpenCamerDev(h), -1);
  EXPECT_TRUE(logged("QUVO_OpenCameraDev: Run", true));
  CameraDevPro out{};
  QUVO_GetCameraDevPro(h, &out);
  EXPECT_EQ(out.nRunFailed, 1);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, ZeroedRecordAsksForNothing) {
  const int id = vc::declareCamera(desc());
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r;
  std::memset(&r, 0, sizeof r);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  EXPECT_TRUE(logged("QUVO_OpenCameraDev: SetNotifyWindow", true));
  EXPECT_TRUE(logged("QUVO_OpenCameraDev", false));
  EXPECT_EQ(vc::step(id, 2), 2);  // frames flow, nobody is called
  EXPECT_EQ(QUVO_HandleEvent(h, 0, 0), QUVO_EVENT_NONE);
  QUVO_ReleaseCameraObj(&h);
}

// ------------------------------------------------------------------ preview

struct Window {
  platform::WindowId id;
  explicit Window(int w, int h) : id(platform::createWindow([](platform::Message&) { return 0; }, w, h)) {}
  ~Window() { platform::destroyWindow(id); }
  std::vector<uint8_t> canvas() {
    std::vector<uint8_t> px;
    int w, h;
    platform::readWindowCanvas(id, px, w, h);
    return px;
  }
};

bool isPen(const std::vector<uint8_t>& px, int cw, int x, int y) {
  const uint8_t* p = px.data() + (static_cast<size_t>(y) * cw + x) * 3;
  return p[0] == 0 && p[1] == 114 && p[2] == 255;
}

TEST_F(CameraFixture, PreviewDrawsTheGuideBoxIn400x300) {
  const int id = vc::declareCamera(desc());
  Window win(400, 300);
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(nullptr);  // no callback: the preview is still drawn
  r.hwndVideo = win.id;
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  std::vector<uint8_t> px = win.canvas();
  EXPECT_FALSE(isPen(px, 400, 88, 54));
  EXPECT_FALSE(isPen(px, 400, 311, 279));
  // The first pixel is the frame's top-left: frame 0 stamps black there.
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[(299 * 400) * 3], 255);  // bottom-left: white bar

  CameraDevPro onlyRect{};
  onlyRect.bDrawRectOnly = 1;
  onlyRect.bDrawRect = 1;
  ASSERT_EQ(QUVO_SetCameraDevPro(h, &onlyRect), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  px = win.canvas();
  for (auto [x, y] : {std::pair<int, int>{88, 54}, {311, 54}, {311, 279}, {88, 279}, {200, 54}, {88, 150}}) {
    EXPECT_TRUE(isPen(px, 400, x, y)) << x << "," << y;
  }
  EXPECT_FALSE(isPen(px, 400, 200, 150));
  EXPECT_FALSE(isPen(px, 400, 87 - 1, 150));
  EXPECT_FALSE(isPen(px, 400, 312, 150));
  EXPECT_FALSE(isPen(px, 400, 200, 280));
  // The rest of the record did not change.
  CameraDevPro out{};
  QUVO_GetCameraDevPro(h, &out);
  EXPECT_EQ(out.hwndVideo, win.id);
  EXPECT_EQ(out.bDrawRect, 0);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, StalePreviewWindowDrawsNothingAndFramesStillFlow) {
  const int id = vc::declareCamera(desc());
  Collector col;
  platform::WindowId stale = platform::createWindow(nullptr, 100, 100);
  platform::destroyWindow(stale);
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  r.hwndVideo = stale;
  r.bDrawRect = 1;
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  EXPECT_EQ(vc::step(id, 2), 2);
  EXPECT_EQ(col.count(), 2u);
  QUVO_ReleaseCameraObj(&h);
}

// ------------------------------------------------------------------ properties and dialog

TEST_F(CameraFixture, PropertyTable) {
  const int id = vc::declareCamera(desc());
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  int v = 0;
  EXPECT_EQ(QUVO_GetVideoStreamPro(h, QUVO_PROP_BRIGHTNESS, &v), -1);  // before the first open
  EXPECT_TRUE(logged("QUVO_GetVideoStreamPro: GetVideoProperty", true));
  CameraDevPro r = settings(nullptr);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);

  struct RangeCase {
    int id;
    int result, min, max, def, flags;
  };
  const RangeCase ranges[] = {
      {QUVO_PROP_SATURATION, 0, 0, 100, 64, QUVO_PROP_FLAG_MANUAL},
      {QUVO_PROP_ZOOM, 0, 100, 500, 100, QUVO_PROP_FLAG_MANUAL},
      {QUVO_PROP_EXPOSURE, 0, -13, -1, -6, QUVO_PROP_FLAG_MANUAL | QUVO_PROP_FLAG_AUTO},
      {QUVO_PROP_SATURATION, 0, 0, 100, 64, QUVO_PROP_FLAG_MANUAL},  // interface already held
      {QUVO_PROP_PAN, -1, 0, 0, 0, 0},                               // camera has no pan
      {17, -1, 0, 0, 0, 0},
      {-1, -1, 0, 0, 0, 0},
  };
  for (const RangeCase& c : ranges) {
    int mn = 0, mx = 0, st = 0, df = 0, fl = 0;
    EXPECT_EQ(QUVO_GetVideoStreamProRange(h, c.id, &mn, &mx, &st, &df, &fl), c.result) << c.id;
    if (c.result == 0) {
      EXPECT_EQ(mn, c.min) << c.id;
      EXPECT_EQ(mx, c.max) << c.id;
      EXPECT_EQ(df, c.def) << c.id;
      EXPECT_EQ(fl, c.flags) << c.id;
    }
  }
  EXPECT_EQ(QUVO_SetVideoStreamPro(h, QUVO_PROP_BRIGHTNESS, 10), 0);
  EXPECT_EQ(QUVO_GetVideoStreamPro(h, QUVO_PROP_BRIGHTNESS, &v), 0);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(QUVO_SetVideoStreamPro(h, QUVO_PROP_BRIGHTNESS, 1000), -1);  // out of the device's range
  EXPECT_EQ(QUVO_SetVideoStreamPro(h, 17, 1), -1);
  EXPECT_TRUE(logged("QUVO_SetVideoStreamPro: SetVideoProperty", true));
  EXPECT_EQ(QUVO_SetVideoStreamPro(nullptr, 1, 1), -1);
  EXPECT_TRUE(logged("QUVO_SetVideoStreamPro: Invaild Para", true));
  // Exposure is automatic: a new value keeps it automatic.
  EXPECT_EQ(QUVO_SetVideoStreamPro(h, QUVO_PROP_EXPOSURE, -4), 0);
  int value = 0;
  bool automatic = false;
  ASSERT_TRUE(vc::propertyValue(id, QUVO_PROP_EXPOSURE, &value, &automatic));
  EXPECT_EQ(value, -4);
  EXPECT_TRUE(automatic);
  EXPECT_EQ(QUVO_GetVideoStreamPro(h, QUVO_PROP_BRIGHTNESS, nullptr), -1);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, PropertyDialog) {
  int calls = 0;
  uintptr_t owner = 0;
  lenslink::testing::setPropertyFrameHandler([&](uintptr_t o, const std::string&) {
    ++calls;
    owner = o;
    return 0;
  });
  struct Case {
    bool pages;
    bool window;
    int result;
    int calls;
  };
  for (const Case& c : {Case{false, true, 0, 0}, Case{true, true, 0, 1}, Case{true, false, -1, 0}}) {
    vc::removeAllCameras();
    calls = 0;
    vc::CameraConfig s = desc();
    s.propertyPages = c.pages;
    vc::declareCamera(s);
    Window win(64, 48);
    QUVO_HANDLE h = QUVO_CreateCameraObj();
    CameraDevPro r = settings(nullptr);
    r.hwndVideo = c.window ? win.id : 0;
    QUVO_SetCameraDevPro(h, &r);
    ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
    EXPECT_EQ(QUVO_ShowVideoProDlg(h), c.result);
    EXPECT_EQ(calls, c.calls);
    if (c.calls) {
      EXPECT_EQ(owner, win.id);
    }
    QUVO_ReleaseCameraObj(&h);
  }
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  EXPECT_EQ(QUVO_ShowVideoProDlg(h), -1);  // no capture filter yet
  EXPECT_TRUE(logged("QUVO_ShowVideoProDlg: ShowVideoProDlg", true));
  QUVO_ReleaseCameraObj(&h);
}

// ------------------------------------------------------------------ graph events

TEST_F(CameraFixture, UnplugReachesTheNotifyWindowAndReplugComesBack) {
  const int id = vc::declareCamera(desc());
  std::vector<uint32_t> seen;
  const platform::WindowId notify = platform::createWindow([&](platform::Message& m) {
    seen.push_back(m.id);
    return 0;
  });
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(nullptr);
  r.hwndNotify = notify;
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  EXPECT_EQ(QUVO_HandleEvent(h, 0, 0), QUVO_EVENT_NONE);

  ASSERT_TRUE(vc::unplug(id));
  EXPECT_EQ(platform::pumpMessages(notify), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], kWmGraphNotify);
  EXPECT_EQ(QUVO_HandleEvent(h, kWmGraphNotify, 0), QUVO_EVENT_DEVICE_LOST);
  EXPECT_EQ(QUVO_EnumSysCameraDev(), 0);
  EXPECT_EQ(vc::step(id, 1, 50), 0);

  ASSERT_TRUE(vc::replug(id));
  EXPECT_EQ(platform::pumpMessages(notify), 1u);
  EXPECT_EQ(QUVO_HandleEvent(h, kWmGraphNotify, 0), QUVO_EVENT_DEVICE_BACK);
  EXPECT_EQ(QUVO_EnumSysCameraDev(), 1);
  // The old graph stays dead; a new camera object streams again.
  QUVO_CloseCamerDev(h);
  QUVO_ReleaseCameraObj(&h);
  h = QUVO_CreateCameraObj();
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  EXPECT_EQ(vc::step(id, 1), 1);
  QUVO_ReleaseCameraObj(&h);
  platform::destroyWindow(notify);
}

TEST_F(CameraFixture, HandleEventSkipsOrdinaryEventsUpToDeviceLost) {
  const int id = vc::declareCamera(desc());
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(nullptr);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  struct Case {
    std::vector<std::pair<int32_t, intptr_t>> events;  // code, second parameter
    std::vector<int> results;                          // successive HandleEvent results
  };
  const Case cases[] = {
      {{{1, 0}, {31, 0}}, {0, 2}},      // ordinary event, then device lost
      {{{31, 1}}, {1, 2}},              // device back
      {{{31, 5}, {1, 0}}, {2}},         // device-lost with another value: read on
      {{{31, 0}, {31, 1}}, {0, 1, 2}},  // the event behind stays queued
  };
  for (const Case& c : cases) {
    for (auto [code, p2] : c.events) vc::injectGraphEvent(id, code, 0, p2);
    for (int expected : c.results) EXPECT_EQ(QUVO_HandleEvent(h, 0, 0), expected);
  }
  EXPECT_EQ(QUVO_HandleEvent(nullptr, 0, 0), -1);
  EXPECT_TRUE(logged("QUVO_HandleEvent: Invalid Para", true));
  QUVO_HANDLE fresh = QUVO_CreateCameraObj();
  EXPECT_EQ(QUVO_HandleEvent(fresh, 0, 0), QUVO_EVENT_NONE);  // graph never made
  QUVO_ReleaseCameraObj(&fresh);
  QUVO_ReleaseCameraObj(&h);
}

// ------------------------------------------------------------------ bad input

TEST_F(CameraFixture, InvalidHandlesAndArguments) {
  CameraDevPro r{};
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  QUVO_HANDLE copy = h;
  ASSERT_EQ(QUVO_ReleaseCameraObj(&h), 0);
  // The caller's variable is not cleared; a released handle is refused, not used.
  EXPECT_EQ(h, copy);
  EXPECT_EQ(QUVO_ReleaseCameraObj(&copy), -1);
  EXPECT_EQ(QUVO_OpenCamerDev(copy), -1);
  EXPECT_TRUE(logged("QUVO_OpenCameraDev: Invalid Para", true));
  EXPECT_EQ(QUVO_CloseCamerDev(copy), -1);
  EXPECT_TRUE(logged("QUVO_CloseCamerDev: Invalid Para", true));
  EXPECT_EQ(QUVO_SetCameraDevPro(copy, &r), -1);
  EXPECT_TRUE(logged("QUVO_SetCameraDevPro: Invalid Para", true));
  EXPECT_EQ(QUVO_GetCameraDevPro(copy, &r), -1);
  EXPECT_TRUE(logged("QUVO_GetCameraDevPro: Invalid Para", true));
  EXPECT_EQ(QUVO_ReleaseCameraObj(nullptr), -1);
  int a, b, c, d, e;
  EXPECT_EQ(QUVO_GetVideoStreamProRange(copy, 0, &a, &b, &c, &d, &e), -1);
  EXPECT_TRUE(logged("QUVO_GetVideoStreamProRange: Invalid Para", true));
  QUVO_HANDLE live = QUVO_CreateCameraObj();
  EXPECT_EQ(QUVO_SetCameraDevPro(live, nullptr), -1);
  EXPECT_EQ(QUVO_GetCameraDevPro(live, nullptr), -1);
  EXPECT_EQ(QUVO_CloseCamerDev(live), -1);  // no graph to stop
  EXPECT_TRUE(logged("QUVO_CloseCamerDev: Stop", true));
  EXPECT_EQ(QUVO_OpenCamerDev(live), -1);  // no camera at index 0
  EXPECT_EQ(QUVO_OpenCamerDev(live), -1);  // and again: the build is tried again
  QUVO_ReleaseCameraObj(&live);
}

TEST_F(CameraFixture, ReleaseWhileStreamingEndsTheCallbacks) {
  vc::CameraConfig s = desc();
  s.pacing = vc::Pacing::FreeRunning;
  const int id = vc::declareCamera(s);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_TRUE(col.waitFor(3));
  ASSERT_EQ(QUVO_ReleaseCameraObj(&h), 0);
  const size_t after = col.count();
  EXPECT_FALSE(vc::isStreaming(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(col.count(), after);
}

TEST_F(CameraFixture, FormatCheckKeepsMismatchedSizeAndCallbackGetsItsHeader) {
  // The camera keeps 640 x 720: the callback gets that frame with the matching header, so
  // a caller that copies biSizeImage bytes reads exactly one frame.
  vc::CameraConfig s = desc("RGB24", 640, 720);
  const int id = vc::declareCamera(s);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  EXPECT_EQ(col.frames.at(0).header.biHeight, 720);
  EXPECT_EQ(col.frames.at(0).header.biSizeImage, 640u * 720u * 3u);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, TopDownCameraKeepsItsOrientationAndPreviewsUpright) {
  // A camera offering top-down RGB24 (negative height): the width matches the request,
  // so the format stays; the callback gets the negative height and a positive size.
  vc::CameraConfig s = desc("RGB24", 640, -480);
  const int id = vc::declareCamera(s);
  Window win(320, 240);
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro r = settings(&col);
  r.hwndVideo = win.id;
  QUVO_SetCameraDevPro(h, &r);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  EXPECT_EQ(col.frames.at(0).header.biHeight, -480);
  EXPECT_EQ(col.frames.at(0).header.biSizeImage, 921600u);
  EXPECT_EQ(col.frames[0].bytes[0], 0);  // first row is the top: the black stamp bit
  std::vector<uint8_t> px = win.canvas();
  EXPECT_EQ(px[0], 0);                  // upright: stamp at the top left
  EXPECT_EQ(px[(239 * 320) * 3], 255);  // white bar at the bottom left
  QUVO_ReleaseCameraObj(&h);
}

// ------------------------------------------------------------------ configuration file

TEST_F(CameraFixture, ConfigurationFileDeclaresCameras) {
  const std::string path = dir_ + "/cameras.json";
  {
    std::ofstream out(path);
    out << R"({"cameras": [
      {"friendlyName": "Configured", "vid": "0c45", "pid": "6367", "formats": ["YUYV 640x480"],
       "frames": ")"
        << SENTROVA_DATA_DIR << R"(/faces/yale/subject01.normal.png", "pacing": "stepped"}
    ]})";
  }
  setenv("SENTROVA_VIRTUAL_CAMERAS", path.c_str(), 1);
  std::string error;
  ASSERT_TRUE(vc::reloadConfiguration(std::string(), &error)) << error;
  ASSERT_EQ(QUVO_EnumSysCameraDev(), 1);
  CameraDevPro r{};
  ASSERT_EQ(QUVO_GetSpecialCamPro(0, &r), 0);
  EXPECT_EQ(r.bNirCamera, 1);
  EXPECT_EQ(std::u16string(r.szFriendlyName), u"Configured");
  Collector col;
  QUVO_HANDLE h = QUVO_CreateCameraObj();
  CameraDevPro s = settings(&col);
  QUVO_SetCameraDevPro(h, &s);
  ASSERT_EQ(QUVO_OpenCamerDev(h), 0);
  ASSERT_EQ(vc::step(vc::cameraIds().at(0), 1), 1);
  EXPECT_EQ(col.frames.at(0).format, QUVO_FORMAT_RGB24);
  QUVO_ReleaseCameraObj(&h);
}

TEST_F(CameraFixture, BadConfigurationFilesAreRefused) {
  const char* bad[] = {
      "not json",
      R"({"cameras": 3})",
      R"({"cameras": [{"formats": ["XYZW 640x480"]}]})",
      R"({"cameras": [{"formats": ["RGB24 0x480"]}]})",
      R"({"cameras": [{"pacing": "sometimes"}]})",
      R"({"cameras": [{"vid": "zz"}]})",
      R"({"cameras": [{"frames": "/nonexistent/folder"}]})",
      R"({"cameras": [{"properties": {"loudness": {}}}]})",
  };
  const std::string path = dir_ + "/bad.json";
  for (const char* text : bad) {
    {
      std::ofstream out(path);
      out << text;
    }
    std::string error;
    EXPECT_FALSE(vc::reloadConfiguration(path, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(QUVO_EnumSysCameraDev(), 0) << text;
  }
}

}  // namespace
}  // namespace camtest
