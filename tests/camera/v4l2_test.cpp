// The Video4Linux2 backend against a scripted double of the device calls.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dxgraph.h"
#include "graph/v4l2_source.h"
#include "identify.h"
#include "lenslink_testing.h"
#include "virtual_camera.h"

namespace lenslink {
namespace {

using namespace graph;

struct FakeControl {
  int32_t min, max, step, def, value;
};

struct FakeDevice {
  std::string path;
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::string card = "HD Webcam C270";
  struct Size {
    uint32_t pf, w, h;
  };
  std::vector<Size> sizes;
  Size current{0, 0, 0};
  std::map<uint32_t, FakeControl> controls;
  uint32_t padding = 0;  // bytes after each row (bytesperline = packed row + padding)
};

uint32_t packedRow(const FakeDevice::Size& s) {
  switch (s.pf) {
    case V4L2_PIX_FMT_BGR24:
      return s.w * 3;
    case V4L2_PIX_FMT_GREY:
      return s.w;
    default:
      return s.w * 2;
  }
}

// Plays one or more capture devices: formats, controls, buffers, frames on demand, and
// loss of the device. Records the requests it was given.
class FakeV4l2 : public V4l2Api {
 public:
  std::vector<FakeDevice> devices;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> calls;
  std::vector<std::pair<uint32_t, int32_t>> setControls;
  // Fills a dequeued buffer: rows of bytesperline bytes. The default is a YUYV frame, top
  // half white and bottom half black (neutral chroma); padding bytes are 0xEE.
  std::function<void(std::vector<uint8_t>&, const FakeDevice&)> fill;
  int failRequeueAt = -1;  // the n-th requeue (QBUF after streaming began, from 0) fails with EINVAL

  void deliver(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ += n;
    cv_.notify_all();
  }
  void lose() {
    std::lock_guard<std::mutex> lock(mu_);
    lost_ = true;
    cv_.notify_all();
  }
  bool waitDequeued(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return dequeued_ >= n; });
  }
  bool called(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  }
  int mapped() {
    std::lock_guard<std::mutex> lock(mu_);
    return mapped_;
  }

  std::map<std::string, int> openErrors;  // nodes that refuse to open, with their -errno
  int open(const std::string& path) override {
    auto refused = openErrors.find(path);
    if (refused != openErrors.end()) return refused->second;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].path == path) return static_cast<int>(100 + i);
    }
    return -ENOENT;
  }
  void close(int) override {}
  void* mmap(size_t length, int, int64_t offset) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t i = static_cast<size_t>(offset / 4096);
    if (i >= buffers_.size() || buffers_[i].size() != length) return nullptr;
    ++mapped_;
    return buffers_[i].data();
  }
  void munmap(void*, size_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    --mapped_;
  }
  int poll(int, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lost_ || pending_ > 0; });
    if (lost_) return -ENODEV;
    return pending_ > 0 ? 1 : 0;
  }
  std::vector<std::string> listDevices() override {
    std::vector<std::string> out;
    for (auto& d : devices) out.push_back(d.path);
    for (auto& e : openErrors) out.push_back(e.first);
    return out;
  }
  bool readAttribute(const std::string& path, std::string* out) override {
    auto it = attributes.find(path);
    if (it == attributes.end()) return false;
    *out = it->second;
    return true;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 100 || static_cast<size_t>(fd - 100) >= devices.size()) return -EBADF;
    FakeDevice& d = devices[static_cast<size_t>(fd - 100)];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::memset(c, 0, sizeof *c);
        c->capabilities = d.caps;
        std::strncpy(reinterpret_cast<char*>(c->card), d.card.c_str(), sizeof c->card - 1);
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        std::vector<uint32_t> pfs;
        for (auto& s : d.sizes) {
          if (std::find(pfs.begin(), pfs.end(), s.pf) == pfs.end()) pfs.push_back(s.pf);
        }
        if (f->index >= pfs.size()) return -EINVAL;
        f->pixelformat = pfs[f->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        uint32_t k = 0;
        for (auto& z : d.sizes) {
          if (z.pf != s->pixel_format) continue;
          if (k++ == s->index) {
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete.width = z.w;
            s->discrete.height = z.h;
            return 0;
          }
        }
        return -EINVAL;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(arg);
        if (i->index != 0) return -EINVAL;
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete = {1, 30};
        return 0;
      }
      case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        f->fmt.pix.width = d.current.w;
        f->fmt.pix.height = d.current.h;
        f->fmt.pix.pixelformat = d.current.pf;
        f->fmt.pix.bytesperline = packedRow(d.current) + d.padding;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        calls.push_back("S_FMT " + std::to_string(f->fmt.pix.width) + "x" + std::to_string(f->fmt.pix.height));
        for (auto& z : d.sizes) {
          if (z.pf == f->fmt.pix.pixelformat && z.w == f->fmt.pix.width && z.h == f->fmt.pix.height) d.current = z;
        }
        f->fmt.pix.width = d.current.w;  // a driver answers with what it set
        f->fmt.pix.height = d.current.h;
        f->fmt.pix.pixelformat = d.current.pf;
        return 0;
      }
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (request == VIDIOC_S_PARM) {
          calls.push_back("S_PARM " + std::to_string(p->parm.capture.timeperframe.numerator) + "/" +
                          std::to_string(p->parm.capture.timeperframe.denominator));
        }
        p->parm.capture.timeperframe = {1, 30};
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        calls.push_back("REQBUFS " + std::to_string(r->count));
        buffers_.assign(r->count,
                        std::vector<uint8_t>(static_cast<size_t>(packedRow(d.current) + d.padding) * d.current.h, 0));
        queued_.assign(r->count, false);
        streaming_ = false;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return -EINVAL;
        b->length = static_cast<uint32_t>(buffers_[b->index].size());
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= queued_.size()) return -EINVAL;
        if (lost_) return -ENODEV;
        if (streaming_ && requeues_++ == failRequeueAt) return -EINVAL;
        queued_[b->index] = true;
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (lost_) return -ENODEV;
        if (pending_ == 0) return -EAGAIN;
        for (size_t i = 0; i < queued_.size(); ++i) {
          if (!queued_[i]) continue;
          queued_[i] = false;
          --pending_;
          ++dequeued_;
          std::vector<uint8_t>& buf = buffers_[i];
          if (fill) {
            fill(buf, d);
          } else {
            const size_t row = packedRow(d.current) + d.padding;
            for (size_t y = 0; y < d.current.h; ++y) {
              for (size_t k = 0; k < row; k += 2) {
                const bool pad = k >= packedRow(d.current);
                buf[y * row + k] = pad ? 0xEE : (y < d.current.h / 2 ? 235 : 16);
                buf[y * row + k + 1] = pad ? 0xEE : 128;
              }
            }
          }
          b->index = static_cast<uint32_t>(i);
          b->bytesused = static_cast<uint32_t>(buf.size());
          b->flags = 0;
          cv_.notify_all();
          return 0;
        }
        return -EAGAIN;
      }
      case VIDIOC_STREAMON:
        calls.push_back("STREAMON");
        streaming_ = true;
        return 0;
      case VIDIOC_STREAMOFF:
        calls.push_back("STREAMOFF");
        return 0;
      case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        auto it = d.controls.find(q->id);
        if (it == d.controls.end()) return -EINVAL;
        q->minimum = it->second.min;
        q->maximum = it->second.max;
        q->step = it->second.step;
        q->default_value = it->second.def;
        q->flags = 0;
        return 0;
      }
      case VIDIOC_G_CTRL:
      case VIDIOC_S_CTRL: {
        auto* c = static_cast<v4l2_control*>(arg);
        auto it = d.controls.find(c->id);
        if (it == d.controls.end()) return -EINVAL;
        if (request == VIDIOC_G_CTRL) {
          c->value = it->second.value;
          return 0;
        }
        if (c->value < it->second.min || c->value > it->second.max) return -ERANGE;
        setControls.emplace_back(c->id, c->value);
        it->second.value = c->value;
        return 0;
      }
      default:
        return -ENOTTY;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<bool> queued_;
  int pending_ = 0;
  int dequeued_ = 0;
  bool lost_ = false;
  int mapped_ = 0;
  bool streaming_ = false;
  int requeues_ = 0;
};

class V4l2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    virtualcam::removeAllCameras();
    virtualcam::setHardwareCamerasEnabled(true);
    FakeDevice cam;
    cam.path = "/dev/video0";
    cam.sizes = {{V4L2_PIX_FMT_YUYV, 1280, 720},
                 {V4L2_PIX_FMT_YUYV, 640, 480},
                 {V4L2_PIX_FMT_MJPEG, 1280, 720},
                 {V4L2_PIX_FMT_H264, 1920, 1080}};
    cam.current = cam.sizes[0];
    cam.controls[V4L2_CID_BRIGHTNESS] = {0, 255, 1, 128, 128};
    cam.controls[V4L2_CID_SATURATION] = {0, 100, 1, 50, 50};
    cam.controls[V4L2_CID_EXPOSURE_ABSOLUTE] = {3, 2047, 1, 250, 250};
    cam.controls[V4L2_CID_EXPOSURE_AUTO] = {0, 3, 1, 3, V4L2_EXPOSURE_APERTURE_PRIORITY};
    FakeDevice meta;  // the metadata node a UVC camera also has
    meta.path = "/dev/video1";
    meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    FakeDevice bare;  // no USB ids in sysfs, no streaming I/O
    bare.path = "/dev/video2";
    bare.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    FakeDevice plain;
    plain.path = "/dev/video3";
    plain.card = "Integrated";
    plain.sizes = {{V4L2_PIX_FMT_YUYV, 640, 480}};
    plain.current = plain.sizes[0];
    fake_.devices = {cam, meta, bare, plain};
    fake_.attributes["/sys/class/video4linux/video0/device/../idVendor"] = "046d\n";
    fake_.attributes["/sys/class/video4linux/video0/device/../idProduct"] = "0825\n";
    setV4l2Api(&fake_);
  }
  void TearDown() override {
    setV4l2Api(nullptr);
    virtualcam::setHardwareCamerasEnabled(false);
  }
  FakeV4l2 fake_;
};

TEST_F(V4l2Test, EnumerationListsStreamingCaptureDevicesWithUsbIds) {
  std::vector<MonikerPtr> list;
  ASSERT_EQ(CreateVideoInputEnumerator(&list), S_OK);
  ASSERT_EQ(list.size(), 2u);  // video0 and video3
  CameraDevPro r{};
  CDXGraph temp;
  ASSERT_EQ(FindCaptureDevice(nullptr, &r, &temp, 0, true), S_OK);
  EXPECT_EQ(r.nVid, 0x046d);
  EXPECT_EQ(r.nPid, 0x0825);
  EXPECT_EQ(utf16ToUtf8(r.szFriendlyName, 1024), "HD Webcam C270");
  EXPECT_NE(utf16ToUtf8(r.szDevicePath, 1024).find("usb#vid_046d&pid_0825&mi_00#v4l2&node_0#"), std::string::npos);
  CameraDevPro s{};
  ASSERT_EQ(FindCaptureDevice(nullptr, &s, &temp, 1, true), S_OK);
  EXPECT_EQ(s.nVid, 0);
  EXPECT_EQ(s.nPid, 0);
  EXPECT_EQ(utf16ToUtf8(s.szFriendlyName, 1024), "Integrated");
  EXPECT_NE(utf16ToUtf8(s.szDevicePath, 1024).find("v4l2#node_3#"), std::string::npos);
}

TEST_F(V4l2Test, ProbeSaysWhatEachNodeIsAndWhyItWasPassedOver) {
  fake_.openErrors["/dev/video4"] = -EACCES;
  fake_.openErrors["/dev/video5"] = -EBUSY;
  virtualcam::setHardwareCamerasEnabled(false);  // the probe looks whatever the setting
  const std::vector<std::string> want = {
      "/dev/video0 (HD Webcam C270): a capture camera",
      "/dev/video1 (HD Webcam C270): is not a video capture device",
      "/dev/video2 (HD Webcam C270): has no streaming input",
      "/dev/video3 (Integrated): a capture camera",
      "/dev/video4: cannot be opened: Permission denied",
      "/dev/video5: cannot be opened: Device or resource busy",
  };
  EXPECT_EQ(testing::describeVideoDevices(), want);
}

struct Frames {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  static void cb(const unsigned char* s, const QUVO_BITMAPINFOHEADER* h, int32_t, int32_t, void* u) {
    auto* f = static_cast<Frames*>(u);
    std::lock_guard<std::mutex> lock(f->mu);
    f->got.emplace_back(s, s + h->biSizeImage);
  }
};

TEST_F(V4l2Test, StreamsThroughTheConverterAndStopsCleanly) {
  CDXGraph cam;
  Frames frames;
  CameraDevPro r;
  std::memset(&r, 0, sizeof r);
  r.nWidth = 640;
  r.nHeight = 480;
  r.nFrameInterval = 666666;
  r.pfnFrameCallback = &Frames::cb;
  r.pUser = &frames;
  cam.SetCameraProperty(&r);
  ASSERT_EQ(cam.InitCaptureDevice(), S_OK);
  EXPECT_TRUE(fake_.called("S_FMT 640x480"));
  EXPECT_TRUE(fake_.called("S_PARM 666666/10000000"));
  EXPECT_EQ(cam.grabber.formatCode(), QUVO_FORMAT_RGB24);
  ASSERT_TRUE(cam.Run());
  EXPECT_TRUE(fake_.called("REQBUFS 4"));
  EXPECT_TRUE(fake_.called("STREAMON"));
  fake_.deliver(3);
  ASSERT_TRUE(fake_.waitDequeued(3));
  ASSERT_TRUE(cam.Stop());  // joins the streaming thread: every dequeued frame was delivered
  EXPECT_TRUE(fake_.called("STREAMOFF"));
  EXPECT_TRUE(fake_.called("REQBUFS 0"));
  EXPECT_EQ(fake_.mapped(), 0);
  ASSERT_EQ(frames.got.size(), 3u);
  const std::vector<uint8_t>& f = frames.got[0];
  ASSERT_EQ(f.size(), 921600u);
  EXPECT_EQ(f[0], 0);             // bottom row first: the black half
  EXPECT_EQ(f[479 * 1920], 255);  // top row last: the white half
}

// Opens the first camera at 640 x 480 with frames to `frames`, and runs it.
void openAndRun(CDXGraph& cam, Frames* frames) {
  CameraDevPro r;
  std::memset(&r, 0, sizeof r);
  r.nWidth = 640;
  r.nHeight = 480;
  r.pfnFrameCallback = frames ? &Frames::cb : nullptr;
  r.pUser = frames;
  cam.SetCameraProperty(&r);
  ASSERT_EQ(cam.InitCaptureDevice(), S_OK);
  ASSERT_TRUE(cam.Run());
}

FakeDevice oneCamera(uint32_t pf, uint32_t padding) {
  FakeDevice d;
  d.path = "/dev/video0";
  d.sizes = {{pf, 640, 480}};
  d.current = d.sizes[0];
  d.padding = padding;
  return d;
}

TEST_F(V4l2Test, Bgr24FramesKeepTheirChannelOrderAndRowStride) {
  // Packed B, G, R bytes top-down: the top half (10, 20, 30) with the first column
  // (1, 2, 3), the bottom half (40, 50, 60); each row padded to bytesperline with 0xEE.
  int dequeued = 0;
  for (uint32_t padding : {0u, 64u}) {
    SCOPED_TRACE(padding);
    fake_.devices = {oneCamera(V4L2_PIX_FMT_BGR24, padding)};
    fake_.fill = [](std::vector<uint8_t>& buf, const FakeDevice& d) {
      const size_t row = d.current.w * 3 + d.padding;
      std::fill(buf.begin(), buf.end(), 0xEE);
      for (size_t y = 0; y < d.current.h; ++y) {
        for (size_t x = 0; x < d.current.w; ++x) {
          uint8_t* p = &buf[y * row + x * 3];
          const bool top = y < d.current.h / 2;
          p[0] = x == 0 ? 1 : (top ? 10 : 40);
          p[1] = x == 0 ? 2 : (top ? 20 : 50);
          p[2] = x == 0 ? 3 : (top ? 30 : 60);
        }
      }
    };
    CDXGraph cam;
    Frames frames;
    openAndRun(cam, &frames);
    EXPECT_EQ(cam.grabber.formatCode(), QUVO_FORMAT_RGB24);
    fake_.deliver(1);
    ASSERT_TRUE(fake_.waitDequeued(++dequeued));
    ASSERT_TRUE(cam.Stop());
    ASSERT_EQ(frames.got.size(), 1u);
    const std::vector<uint8_t>& f = frames.got[0];
    ASSERT_EQ(f.size(), 640u * 480u * 3u);
    auto pixel = [&](int rowFromBottom, int x) {
      const uint8_t* p = &f[(static_cast<size_t>(rowFromBottom) * 640 + x) * 3];
      return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(pixel(0, 1), (std::vector<int>{40, 50, 60}));  // the bottom row comes first
    EXPECT_EQ(pixel(0, 639), (std::vector<int>{40, 50, 60}));
    EXPECT_EQ(pixel(479, 0), (std::vector<int>{1, 2, 3}));       // the top row's first pixel, B first
    EXPECT_EQ(pixel(479, 639), (std::vector<int>{10, 20, 30}));  // no padding byte in the picture
    EXPECT_EQ(pixel(240, 0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pixel(240, 639), (std::vector<int>{10, 20, 30}));
  }
}

TEST_F(V4l2Test, ColouredYuyvBecomesBgrAndPaddedRowsArePacked) {
  // A red picture (Y 81, U 90, V 240) over padded rows.
  fake_.devices = {oneCamera(V4L2_PIX_FMT_YUYV, 32)};
  fake_.fill = [](std::vector<uint8_t>& buf, const FakeDevice& d) {
    const size_t row = d.current.w * 2 + d.padding;
    std::fill(buf.begin(), buf.end(), 0xEE);
    for (size_t y = 0; y < d.current.h; ++y) {
      for (size_t x = 0; x < d.current.w; x += 2) {
        uint8_t* p = &buf[y * row + x * 2];
        p[0] = 81;
        p[1] = 90;
        p[2] = 81;
        p[3] = 240;
      }
    }
  };
  CDXGraph cam;
  Frames frames;
  openAndRun(cam, &frames);
  fake_.deliver(1);
  ASSERT_TRUE(fake_.waitDequeued(1));
  ASSERT_TRUE(cam.Stop());
  ASSERT_EQ(frames.got.size(), 1u);
  const std::vector<uint8_t>& f = frames.got[0];
  ASSERT_EQ(f.size(), 640u * 480u * 3u);
  // Every pixel red: blue and green low, red high (no padding byte read as a pixel).
  size_t notRed = 0;
  for (size_t at = 0; at < 640 * 480; ++at) notRed += !(f[at * 3] <= 10 && f[at * 3 + 1] <= 10 && f[at * 3 + 2] >= 240);
  EXPECT_EQ(notRed, 0u);
  EXPECT_GE(f[2], 240);
}

TEST_F(V4l2Test, FailedRequeueIsAStreamErrorNotADeviceLoss) {
  fake_.devices = {oneCamera(V4L2_PIX_FMT_YUYV, 0)};
  fake_.failRequeueAt = 1;  // the second frame's buffer is refused
  CDXGraph cam;
  Frames frames;
  openAndRun(cam, &frames);
  fake_.deliver(2);
  ASSERT_TRUE(fake_.waitDequeued(2));
  int32_t code = 0;
  intptr_t p1 = 0, p2 = 0;
  ASSERT_EQ(cam.mediaEvent->getEvent(&code, &p1, &p2, 5000), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  cam.mediaEvent->freeEventParams(code, p1, p2);
  EXPECT_EQ(cam.HandleEvent(), QUVO_EVENT_NONE);  // and no device loss, now or later
  // A new run streams again on fresh buffers.
  ASSERT_TRUE(cam.Stop());
  EXPECT_EQ(fake_.mapped(), 0);
  ASSERT_TRUE(cam.Run());
  fake_.deliver(1);
  ASSERT_TRUE(fake_.waitDequeued(3));
  ASSERT_TRUE(cam.Stop());
  EXPECT_EQ(frames.got.size(), 3u);
  EXPECT_EQ(cam.HandleEvent(), QUVO_EVENT_NONE);
}

TEST_F(V4l2Test, ControlsMapToPropertyIds) {
  CDXGraph cam;
  CameraDevPro r;
  std::memset(&r, 0, sizeof r);
  r.nWidth = 640;
  r.nHeight = 480;
  cam.SetCameraProperty(&r);
  ASSERT_EQ(cam.InitCaptureDevice(), S_OK);
  int v = 0;
  EXPECT_EQ(cam.GetVideoProperty(QUVO_PROP_BRIGHTNESS, &v), S_OK);
  EXPECT_EQ(v, 128);
  EXPECT_EQ(cam.SetVideoProperty(QUVO_PROP_BRIGHTNESS, 99), S_OK);
  EXPECT_EQ(fake_.setControls.back(), std::make_pair(static_cast<uint32_t>(V4L2_CID_BRIGHTNESS), 99));
  EXPECT_LT(cam.SetVideoProperty(QUVO_PROP_BRIGHTNESS, 999), 0);  // out of range
  int mn, mx, st, df, fl;
  ASSERT_EQ(cam.GetVideoPropertyRange(QUVO_PROP_SATURATION, &mn, &mx, &st, &df, &fl), S_OK);
  EXPECT_EQ(mx, 100);
  EXPECT_EQ(fl, QUVO_PROP_FLAG_MANUAL);
  ASSERT_EQ(cam.GetVideoPropertyRange(QUVO_PROP_EXPOSURE, &mn, &mx, &st, &df, &fl), S_OK);
  EXPECT_EQ(mn, 3);
  EXPECT_EQ(fl, QUVO_PROP_FLAG_MANUAL | QUVO_PROP_FLAG_AUTO);
  // Exposure is automatic: setting a value keeps the automatic mode on.
  fake_.setControls.clear();
  EXPECT_EQ(cam.SetVideoProperty(QUVO_PROP_EXPOSURE, 500), S_OK);
  ASSERT_EQ(fake_.setControls.size(), 2u);
  EXPECT_EQ(fake_.setControls[0], std::make_pair(static_cast<uint32_t>(V4L2_CID_EXPOSURE_AUTO),
                                                 static_cast<int32_t>(V4L2_EXPOSURE_APERTURE_PRIORITY)));
  EXPECT_EQ(fake_.setControls[1], std::make_pair(static_cast<uint32_t>(V4L2_CID_EXPOSURE_ABSOLUTE), 500));
  for (int id : std::vector<int>{QUVO_PROP_ROLL, QUVO_PROP_COLOR_ENABLE, QUVO_PROP_GAIN, 17, -3}) {
    EXPECT_LT(cam.GetVideoProperty(id, &v), 0) << id;
  }
}

TEST_F(V4l2Test, DeviceLossPostsTheEventAndStops) {
  CDXGraph cam;
  CameraDevPro r;
  std::memset(&r, 0, sizeof r);
  r.nWidth = 640;
  r.nHeight = 480;
  cam.SetCameraProperty(&r);
  ASSERT_EQ(cam.InitCaptureDevice(), S_OK);
  ASSERT_TRUE(cam.Run());
  fake_.lose();
  int result = QUVO_EVENT_NONE;
  for (int i = 0; i < 5000 && result == QUVO_EVENT_NONE; ++i) {  // up to 10 s on a busy machine
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    result = cam.HandleEvent();
  }
  EXPECT_EQ(result, QUVO_EVENT_DEVICE_LOST);
  EXPECT_TRUE(cam.Stop());
  EXPECT_FALSE(cam.Run());  // the device is gone
  EXPECT_EQ(cam.record.nRunFailed, 1);
}

}  // namespace
}  // namespace lenslink
