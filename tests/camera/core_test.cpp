// Internals of the camera library: id parsing, guide box, frame receiver, graph layer.
#include <gtest/gtest.h>

#include <cstring>

#include "call_log.h"
#include "dxgraph.h"
#include "graph/extension_unit.h"
#include "graph/graph.h"
#include "identify.h"
#include "platform/window.h"
#include "virtual_camera.h"

namespace lenslink {
namespace {

using namespace graph;
namespace vc = virtualcam;

TEST(ParseHexId, Table) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {{"", 0},        {"0abc", 0xabc}, {"12ef", 0x12ef}, {"ffff", 0xffff},
                        {"0ABC", -273}, {"0a", 0xa},     {"g", -1},        {"ffffffffff", -1}};
  for (const Case& c : cases) EXPECT_EQ(ParseHexId(c.text), c.value) << c.text;
}

TEST(ReadIdAfter, ShortAndOddNames) {
  EXPECT_EQ(ReadIdAfter(u"usb#vid_0c45&pid_6366", u"vid"), 0x0c45);
  EXPECT_EQ(ReadIdAfter(u"usb#vid_0c45&pid_6366", u"pid"), 0x6366);
  EXPECT_EQ(ReadIdAfter(u"usb#vid_0c", u"vid"), 0x0c);
  EXPECT_EQ(ReadIdAfter(u"vid_", u"vid"), 0);
  EXPECT_EQ(ReadIdAfter(u"vid", u"vid"), 0);
  // A character outside ASCII narrows to '?', a digit of -1: ((1 x 16 + 2) x 16 - 1) x 16 + 15.
  EXPECT_EQ(ReadIdAfter(u"pid_12\u00e9f", u"pid"), 4607);
}

TEST(GuideBox, SystemFiguresFor640x480) {
  // In frame pixels (the window the size of the frame) the box runs 142..498 x 7..447,
  // except that the top edge moves down by 2.5 times the margin under the box.
  GuideBox same = ComputeGuideBox(640, 480, 640, 480);
  EXPECT_EQ(same.xl, 142);
  EXPECT_EQ(same.xr, 498);
  EXPECT_EQ(same.yb, 447);
  EXPECT_EQ(same.yt, static_cast<int>(2.5 * (480 - 447 - 1)) + 7);
  GuideBox w = ComputeGuideBox(640, 480, 400, 300);
  EXPECT_EQ(w.xl, 88);
  EXPECT_EQ(w.yt, 54);
  EXPECT_EQ(w.xr, 311);
  EXPECT_EQ(w.yb, 279);
}

struct Received {
  int calls = 0;
  QUVO_BITMAPINFOHEADER header{};
  const unsigned char* sample = nullptr;
  int32_t format = 0;
  int32_t index = 0;
};

void receive(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* h, int32_t format, int32_t index, void* user) {
  auto* r = static_cast<Received*>(user);
  ++r->calls;
  r->header = *h;
  r->sample = sample;
  r->format = format;
  r->index = index;
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vc::setHardwareCamerasEnabled(false);
    vc::removeAllCameras();
    resetFrameHeaders();
  }
  void TearDown() override { vc::removeAllCameras(); }
  static CameraDevPro settingsFor(Received* r) {
    CameraDevPro s;
    std::memset(&s, 0, sizeof s);
    s.pfnFrameCallback = &receive;
    s.pUser = r;
    s.nDevIndex = 3;
    return s;
  }
};

TEST_F(ReceiverTest, FrameCopyIsBoundedAndShortFramesAreNotHandedOn) {
  // A built near-infrared camera wrote the near-infrared header; the visible one is zero.
  vc::CameraConfig desc;
  desc.pacing = vc::Pacing::Stepped;
  desc.vid = 0x0c45;
  desc.pid = 0x6367;  // near infrared by the table
  vc::declareCamera(desc);
  CDXGraph cam;
  Received got;
  CameraDevPro s = settingsFor(&got);
  s.nDevIndex = 0;
  s.nWidth = 640;
  s.nHeight = 480;
  ASSERT_EQ(cam.SetCameraProperty(&s), 0);
  ASSERT_EQ(cam.InitCaptureDevice(), 0);
  EXPECT_EQ(cam.record.bNirCamera, 1);
  EXPECT_EQ(nirFrameHeader().biSizeImage, 921600u);
  EXPECT_EQ(visFrameHeader().biSizeImage, 0u);

  std::vector<uint8_t> big(921600 * 2, 7);
  struct Case {
    size_t length;
    int calls;  // callback calls after this frame
  };
  // Longer than the header: handed on (the caller reads only biSizeImage bytes); shorter:
  // kept from the callback, which would read past the sample.
  const Case cases[] = {{921600, 1}, {921600 * 2, 2}, {1000, 2}, {0, 2}};
  for (const Case& c : cases) {
    cam.grabber.BufferCB(0.0, big.data(), static_cast<long>(c.length));
    EXPECT_EQ(got.calls, c.calls) << c.length;
  }
  EXPECT_EQ(cam.grabber.droppedShortFrames(), 2u);
  EXPECT_EQ(got.header.biSizeImage, 921600u);
  EXPECT_EQ(got.index, 0);
  EXPECT_EQ(got.format, QUVO_FORMAT_RGB24);
}

TEST_F(ReceiverTest, HeaderChosenBySampleLength) {
  // A sample whose length equals the visible-light header's size gets that header, also
  // from a near-infrared camera; any other length gets the near-infrared header.
  vc::CameraConfig vis;
  vis.pacing = vc::Pacing::Stepped;
  vis.formats = {vc::Format{"RGB24", 320, 240, 666666}};
  vc::declareCamera(vis);
  CDXGraph visCam;
  CameraDevPro vs = settingsFor(nullptr);
  vs.nDevIndex = 0;
  visCam.SetCameraProperty(&vs);
  ASSERT_EQ(visCam.InitCaptureDevice(), 0);
  EXPECT_EQ(visFrameHeader().biSizeImage, 320u * 240u * 3u);

  CDXGraph nirCam;
  Received got;
  CameraDevPro ns = settingsFor(&got);
  ns.nDevIndex = 0;
  nirCam.SetCameraProperty(&ns);
  nirCam.grabber.AllocFrameBuffer(640, 480);
  std::vector<uint8_t> frame(320 * 240 * 3, 1);
  nirCam.grabber.BufferCB(0.0, frame.data(), static_cast<long>(frame.size()));
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.header.biWidth, 320);
  std::vector<uint8_t> other(1234, 1);
  nirCam.grabber.BufferCB(0.0, other.data(), static_cast<long>(other.size()));
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.header.biSizeImage, 0u);  // the near-infrared header: none built
}

TEST_F(ReceiverTest, AllocFrameBufferHandlesOddSizes) {
  CSampleGrabberCB g;
  struct Case {
    int w, h;
    bool header;
  };
  for (const Case& c : {Case{640, 480, true}, Case{640, -480, true}, Case{0, 480, false}, Case{-5, 10, false},
                        Case{640, 0, false}, Case{100000, 10, false}}) {
    g.AllocFrameBuffer(c.w, c.h);
    EXPECT_EQ(g.hasBitmapHeader(), c.header) << c.w << "x" << c.h;
    std::vector<uint8_t> sample(640 * 480 * 4 + 100, 9);
    g.BufferCB(0, sample.data(), static_cast<long>(sample.size()));  // bounded, no callback set
  }
}

TEST_F(ReceiverTest, TopDownFramePreviewsUpright) {
  const platform::WindowId win = platform::createWindow(nullptr, 64, 48);
  CSampleGrabberCB g;
  CameraDevPro s = settingsFor(nullptr);
  s.pfnFrameCallback = nullptr;
  s.hwndVideo = win;
  g.UpdateGrabberSettings(s);
  g.AllocFrameBuffer(64, -48);
  std::vector<uint8_t> frame(64 * 48 * 3, 0);
  for (int x = 0; x < 64; ++x) frame[static_cast<size_t>(x) * 3] = 250;  // first row (top) blue
  g.BufferCB(0, frame.data(), static_cast<long>(frame.size()));
  std::vector<uint8_t> px;
  int w, h;
  ASSERT_TRUE(platform::readWindowCanvas(win, px, w, h));
  EXPECT_EQ(px[0], 250);
  EXPECT_EQ(px[static_cast<size_t>(47 * 64) * 3], 0);
  platform::destroyWindow(win);
}

TEST_F(ReceiverTest, QueryInterfaceAndCounts) {
  CSampleGrabberCB g;
  void* p = nullptr;
  EXPECT_EQ(g.QueryInterface(CSampleGrabberCB::Iid::ISampleGrabberCB, &p), S_OK);
  EXPECT_EQ(p, &g);
  EXPECT_EQ(g.QueryInterface(CSampleGrabberCB::Iid::IUnknown, &p), S_OK);
  EXPECT_EQ(g.QueryInterface(CSampleGrabberCB::Iid::Other, &p), E_NOINTERFACE);
  EXPECT_EQ(g.QueryInterface(CSampleGrabberCB::Iid::IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(g.AddRef(), 2u);
  EXPECT_EQ(g.Release(), 1u);
  EXPECT_EQ(g.formatCode(), 1);
}

TEST_F(ReceiverTest, OpeningTwiceBuildsOnce) {
  vc::CameraConfig desc;
  desc.pacing = vc::Pacing::Stepped;
  vc::declareCamera(desc);
  CDXGraph cam;
  CameraDevPro s = settingsFor(nullptr);
  s.nDevIndex = 0;
  s.nWidth = 640;
  s.nHeight = 480;
  cam.SetCameraProperty(&s);
  ASSERT_EQ(cam.InitCaptureDevice(), 0);
  const CaptureSource* first = cam.captureFilter.get();
  const size_t filters = cam.filterGraph->filters().size();
  ASSERT_TRUE(cam.Run());
  ASSERT_EQ(cam.InitCaptureDevice(), 0);
  EXPECT_EQ(cam.captureFilter.get(), first);
  EXPECT_EQ(cam.filterGraph->filters().size(), filters);
  EXPECT_EQ(filters, 3u);  // capture, grabber, null renderer: RGB24 needs no converter
  EXPECT_TRUE(cam.IsRunning());
}

TEST_F(ReceiverTest, MatchingWidthKeepsFormatAndFrameInterval) {
  vc::CameraConfig desc;
  desc.pacing = vc::Pacing::Stepped;
  desc.formats = {vc::Format{"RGB24", 640, 720, 333333}, vc::Format{"RGB24", 640, 480, 333333}};
  const int id = vc::declareCamera(desc);
  CDXGraph cam;
  CameraDevPro s = settingsFor(nullptr);
  s.nDevIndex = 0;
  s.nWidth = 640;
  s.nHeight = 480;
  s.nFrameInterval = 666666;
  cam.SetCameraProperty(&s);
  ASSERT_EQ(cam.InitCaptureDevice(), 0);
  MediaType now;
  ASSERT_EQ(cam.streamConfig->GetFormat(&now), S_OK);
  EXPECT_EQ(now.bmi().biHeight, 720);
  EXPECT_EQ(now.format.AvgTimePerFrame, 333333);
  EXPECT_EQ(visFrameHeader().biHeight, 720);
  EXPECT_EQ(cam.grabber.frameHeight(), 720);
  // A settings call on the built camera applies the size without that test.
  ASSERT_EQ(cam.SetCameraProperty(&s), 0);
  ASSERT_EQ(cam.streamConfig->GetFormat(&now), S_OK);
  EXPECT_EQ(now.bmi().biHeight, 480);
  EXPECT_EQ(now.format.AvgTimePerFrame, 666666);
  EXPECT_TRUE(cam.IsRunning());
  // The callback's header and the preview buffer follow the new format.
  EXPECT_EQ(visFrameHeader().biWidth, 640);
  EXPECT_EQ(visFrameHeader().biHeight, 480);
  EXPECT_EQ(visFrameHeader().biSizeImage, 640u * 480u * 3u);
  EXPECT_EQ(cam.grabber.frameWidth(), 640);
  EXPECT_EQ(cam.grabber.frameHeight(), 480);
  Received got;
  s.pUser = &got;
  ASSERT_EQ(cam.SetCameraProperty(&s), 0);
  ASSERT_EQ(vc::step(id, 1), 1);
  ASSERT_EQ(got.calls, 1);
  EXPECT_EQ(got.header.biHeight, 480);
  EXPECT_EQ(got.header.biSizeImage, 640u * 480u * 3u);
}

TEST_F(ReceiverTest, ExtensionUnitIsClosedAfterEverySuccessfulOpen) {
  static int opens, closes;
  opens = closes = 0;
  ExtensionUnitOps saved = extensionUnit();
  extensionUnit().open = [](const CaptureSourcePtr&) {
    ++opens;
    return opens % 2;  // every other open succeeds
  };
  extensionUnit().probe = [] { return 0; };
  extensionUnit().close = [] { ++closes; };
  vc::CameraConfig desc;
  vc::declareCamera(desc);
  for (int i = 0; i < 4; ++i) {
    CameraDevPro r{};
    CDXGraph temp;
    EXPECT_EQ(FindCaptureDevice(nullptr, &r, &temp, 0, true), S_OK);
  }
  extensionUnit() = saved;
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(closes, 2);
}

// ------------------------------------------------------------------ graph layer

class FixedSource : public CaptureSource {
 public:
  explicit FixedSource(std::vector<MediaType> formats) : CaptureSource("Fixed"), formats_(std::move(formats)) {}
  bool supportsGroup(PropertyGroup) const override { return false; }
  HRESULT getPropertyRange(PropertyGroup, int32_t, PropertyRange*) override { return E_PROP_ID_UNSUPPORTED; }
  HRESULT getProperty(PropertyGroup, int32_t, int32_t*, int32_t*) override { return E_PROP_ID_UNSUPPORTED; }
  HRESULT setProperty(PropertyGroup, int32_t, int32_t, int32_t) override { return E_PROP_ID_UNSUPPORTED; }
  std::string deviceName() const override { return "fixed"; }
  void push(const std::vector<uint8_t>& bytes) { pushFrame(bytes.data(), bytes.size(), 0); }

 protected:
  std::vector<MediaType> deviceFormats() const override { return formats_; }
  MediaType currentDeviceFormat() const override { return formats_.front(); }
  HRESULT applyDeviceFormat(const MediaType&) override { return S_OK; }
  HRESULT startStreaming(const MediaType&) override { return S_OK; }
  void stopStreaming() override {}

 private:
  std::vector<MediaType> formats_;
};

struct CountingCB : SampleGrabberCB {
  int buffers = 0;
  long lastLength = 0;
  std::vector<uint8_t> last;
  HRESULT SampleCB(double, const Sample&) override { return 0; }
  HRESULT BufferCB(double, const uint8_t* b, long len) override {
    ++buffers;
    lastLength = len;
    last.assign(b, b + len);
    return 0;
  }
};

TEST(Graph, ConverterTurnsYuyvIntoBottomUpBgr) {
  FilterGraph g;
  auto src = std::make_shared<FixedSource>(std::vector<MediaType>{makeVideoType(SubType::YUY2, 4, 2, 666666)});
  auto grab = std::make_shared<SampleGrabber>();
  ASSERT_EQ(g.addFilter(src, "Video Capture"), S_OK);
  ASSERT_EQ(g.addFilter(grab, "Sample Grabber"), S_OK);
  EXPECT_EQ(g.addFilter(src, "Video Capture"), S_OK);  // the same filter again is accepted
  MediaType want;
  want.majortype = MajorType::Video;
  want.subtype = SubType::RGB24;
  grab->SetMediaType(want);
  ASSERT_EQ(g.connect(src->capturePin(), grab->pins()[0].get()), S_OK);
  EXPECT_EQ(g.filters().size(), 3u);
  MediaType got;
  ASSERT_EQ(grab->GetConnectedMediaType(&got), S_OK);
  EXPECT_EQ(got.subtype, SubType::RGB24);
  EXPECT_EQ(got.bmi().biSizeImage, 12u * 2u);  // 4 pixels x 3 bytes, two rows
  CountingCB cb;
  grab->SetCallback(&cb, 1);
  ASSERT_EQ(g.run(), S_OK);
  // Row 0 (top) white, row 1 black: Y 235 / 16 with neutral chroma.
  std::vector<uint8_t> yuyv = {235, 128, 235, 128, 235, 128, 235, 128, 16, 128, 16, 128, 16, 128, 16, 128};
  src->push(yuyv);
  ASSERT_EQ(cb.buffers, 1);
  EXPECT_EQ(cb.last[0], 0);               // first row delivered is the bottom: black
  EXPECT_EQ(cb.last[12], 255);            // then the top: white
  src->push(std::vector<uint8_t>(5, 0));  // too short: dropped by the converter
  EXPECT_EQ(cb.buffers, 1);
  g.stop();
}

TEST(Graph, ConnectRefusals) {
  FilterGraph g;
  auto src = std::make_shared<FixedSource>(std::vector<MediaType>{makeVideoType(SubType::GREY, 8, 8, 0)});
  auto grab = std::make_shared<SampleGrabber>();
  MediaType want;
  want.majortype = MajorType::Video;
  want.subtype = SubType::RGB24;
  grab->SetMediaType(want);
  EXPECT_EQ(g.connect(src->capturePin(), grab->pins()[0].get()), VFW_E_NOT_IN_GRAPH);
  g.addFilter(src, "Video Capture");
  g.addFilter(grab, "Sample Grabber");
  EXPECT_EQ(g.connect(src->capturePin(), grab->pins()[0].get()), VFW_E_CANNOT_CONNECT);
  EXPECT_EQ(g.filters().size(), 2u);  // the converter that did not fit is gone again
  EXPECT_EQ(g.connect(grab->pins()[0].get(), src->capturePin()), E_INVALIDARG);
  auto other = std::make_shared<NullRenderer>();
  EXPECT_EQ(g.addFilter(other, "Video Capture"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(other->name(), "Video Capture 1");
}

TEST(Graph, SetFormatRefusesWhatTheDeviceDoesNotOffer) {
  auto src = std::make_shared<FixedSource>(std::vector<MediaType>{makeVideoType(SubType::RGB24, 640, 480, 666666),
                                                                  makeVideoType(SubType::RGB24, 320, 240, 0)});
  EXPECT_EQ(src->SetFormat(makeVideoType(SubType::RGB24, 800, 600, 0)), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(src->SetFormat(makeVideoType(SubType::YUY2, 640, 480, 0)), VFW_E_INVALIDMEDIATYPE);
  MediaType notVideo = makeVideoType(SubType::RGB24, 320, 240, 0);
  notVideo.formattype = FormatType::Other;
  EXPECT_EQ(src->SetFormat(notVideo), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(src->SetFormat(makeVideoType(SubType::RGB24, 320, 240, 333333)), S_OK);
  MediaType now;
  src->GetFormat(&now);
  EXPECT_EQ(now.bmi().biWidth, 320);
  EXPECT_EQ(now.format.AvgTimePerFrame, 333333);
}

TEST(Graph, EventsQueueAndPostToTheNotifyWindow) {
  FilterGraph g;
  int posted = 0;
  const platform::WindowId win = platform::createWindow([&](platform::Message& m) {
    if (m.id == WM_GRAPH_NOTIFY) ++posted;
    return 0;
  });
  g.setNotifyWindow(win, WM_GRAPH_NOTIFY, 0);
  g.queueEvent(EC_COMPLETE, 0, 0);
  g.queueEvent(EC_DEVICE_LOST, 0, 0);
  platform::pumpMessages(win);
  EXPECT_EQ(posted, 2);
  int32_t code;
  intptr_t p1, p2;
  ASSERT_EQ(g.getEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(g.getEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_DEVICE_LOST);
  EXPECT_EQ(g.getEvent(&code, &p1, &p2, 0), E_ABORT);
  platform::destroyWindow(win);
  g.queueEvent(EC_COMPLETE, 0, 0);  // a destroyed notify window is no fault
  EXPECT_EQ(g.queuedEvents(), 1u);
}

TEST(CallLog, WeekdaysAndRecordShape) {
  const char* expected[7] = {"\xc8\xd5", "\xd2\xbb", "\xb6\xfe", "\xc8\xfd", "\xcb\xc4", "\xce\xe5", "\xc1\xf9"};
  for (int d = 0; d < 7; ++d) EXPECT_STREQ(WeekdayChar(d), expected[d]);
  EXPECT_STREQ(WeekdayChar(7), "");
  EXPECT_STREQ(WeekdayChar(-1), "");
  std::tm t{};
  t.tm_year = 99;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_wday = 5;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  const std::string r = FormatCallLogRecord(t, "X", true);
  EXPECT_EQ(r.substr(19, 4), "1999");
  EXPECT_NE(r.find("12\xd4\xc2 31\xc8\xd5 \xd0\xc7\xc6\xda\xce\xe5 23\xca\xb1 59\xb7\xd6 58\xc3\xeb "),
            std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 10), "  FAIL! \r\n");
}

}  // namespace
}  // namespace lenslink
