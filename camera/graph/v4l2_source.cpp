#include "graph/v4l2_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "graph/devices.h"
#include "lenslink_testing.h"

namespace lenslink::graph {

namespace {

class RealV4l2Api : public V4l2Api {
 public:
  int open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }
  void* mmap(size_t length, int fd, int64_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* addr, size_t length) override { ::munmap(addr, length); }
  int poll(int fd, int timeoutMs) override {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -errno;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -ENODEV;
    return r;
  }
  std::vector<std::string> listDevices() override {
    std::vector<std::pair<int, std::string>> found;
    DIR* d = opendir("/dev");
    if (!d) return {};
    while (dirent* e = readdir(d)) {
      int n = -1;
      char tail = 0;
      if (std::sscanf(e->d_name, "video%d%c", &n, &tail) == 1 && n >= 0) {
        found.emplace_back(n, std::string("/dev/") + e->d_name);
      }
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  bool readAttribute(const std::string& path, std::string* out) override {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *out);
    return true;
  }
};

RealV4l2Api g_real;
std::atomic<V4l2Api*> g_api{nullptr};

bool mapPixelFormat(uint32_t pf, SubType& st) {
  switch (pf) {
    case V4L2_PIX_FMT_YUYV:
      st = SubType::YUY2;
      return true;
    case V4L2_PIX_FMT_UYVY:
      st = SubType::UYVY;
      return true;
    case V4L2_PIX_FMT_MJPEG:
      st = SubType::MJPG;
      return true;
    case V4L2_PIX_FMT_BGR24:
      st = SubType::RGB24;
      return true;
    case V4L2_PIX_FMT_GREY:
      st = SubType::GREY;
      return true;
    default:
      return false;
  }
}

uint32_t pixelFormatOf(SubType st) {
  switch (st) {
    case SubType::YUY2:
      return V4L2_PIX_FMT_YUYV;
    case SubType::UYVY:
      return V4L2_PIX_FMT_UYVY;
    case SubType::MJPG:
      return V4L2_PIX_FMT_MJPEG;
    case SubType::RGB24:
      return V4L2_PIX_FMT_BGR24;
    case SubType::GREY:
      return V4L2_PIX_FMT_GREY;
    case SubType::None:
      break;
  }
  return 0;
}

// Control ids for the property ids (0..9 video processing, 10..16 camera control), with
// the control that switches the property's automatic mode (0 when there is none).
struct ControlMap {
  uint32_t cid;
  uint32_t autoCid;
};
const ControlMap kControls[17] = {
    {V4L2_CID_BRIGHTNESS, 0},
    {V4L2_CID_CONTRAST, 0},
    {V4L2_CID_HUE, V4L2_CID_HUE_AUTO},
    {V4L2_CID_SATURATION, 0},
    {V4L2_CID_SHARPNESS, 0},
    {V4L2_CID_GAMMA, 0},
    {0, 0},  // colour enable: no Video4Linux2 control
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE},
    {V4L2_CID_BACKLIGHT_COMPENSATION, 0},
    {V4L2_CID_GAIN, V4L2_CID_AUTOGAIN},
    {V4L2_CID_PAN_ABSOLUTE, 0},
    {V4L2_CID_TILT_ABSOLUTE, 0},
    {0, 0},  // roll: no Video4Linux2 control
    {V4L2_CID_ZOOM_ABSOLUTE, 0},
    {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO},
    {V4L2_CID_IRIS_ABSOLUTE, 0},
    {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO},
};

int propertyIndex(PropertyGroup g, int32_t prop) {
  if (prop < 0) return -1;
  if (g == PropertyGroup::VideoProcAmp) return prop <= 9 ? prop : -1;
  return prop <= 6 ? prop + 10 : -1;
}

HRESULT fromErrno(int err) {
  if (err == -ENODEV || err == -ENXIO) return E_DEVICE_NOT_CONNECTED;
  if (err == -EINVAL || err == -ERANGE) return E_INVALIDARG;
  return E_FAIL;
}

class V4l2Source : public CaptureSource {
 public:
  V4l2Source(std::string path, int fd, std::string displayName)
      : CaptureSource("Video4Linux2 Capture"), path_(std::move(path)), fd_(fd), name_(std::move(displayName)) {
    enumerateFormats();
  }
  ~V4l2Source() override {
    stopStreaming();
    if (fd_ >= 0) v4l2Api().close(fd_);
  }

  bool supportsGroup(PropertyGroup g) const override {
    for (int i = 0; i < 17; ++i) {
      if ((i < 10) != (g == PropertyGroup::VideoProcAmp) || kControls[i].cid == 0) continue;
      v4l2_queryctrl q{};
      q.id = kControls[i].cid;
      if (v4l2Api().ioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED)) return true;
    }
    return false;
  }

  HRESULT getPropertyRange(PropertyGroup g, int32_t prop, PropertyRange* range) override {
    const int i = propertyIndex(g, prop);
    if (i < 0 || kControls[i].cid == 0) return E_PROP_ID_UNSUPPORTED;
    v4l2_queryctrl q{};
    q.id = kControls[i].cid;
    const int r = v4l2Api().ioctl(fd_, VIDIOC_QUERYCTRL, &q);
    if (r != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED))
      return r == -ENODEV ? E_DEVICE_NOT_CONNECTED : E_PROP_ID_UNSUPPORTED;
    range->minimum = q.minimum;
    range->maximum = q.maximum;
    range->step = q.step;
    range->defaultValue = q.default_value;
    range->capsFlags = kPropertyFlagManual | (hasAuto(i) ? kPropertyFlagAuto : 0);
    return S_OK;
  }

  HRESULT getProperty(PropertyGroup g, int32_t prop, int32_t* value, int32_t* flags) override {
    const int i = propertyIndex(g, prop);
    if (i < 0 || kControls[i].cid == 0) return E_PROP_ID_UNSUPPORTED;
    v4l2_control c{};
    c.id = kControls[i].cid;
    const int r = v4l2Api().ioctl(fd_, VIDIOC_G_CTRL, &c);
    if (r != 0) return r == -EINVAL ? E_PROP_ID_UNSUPPORTED : fromErrno(r);
    *value = c.value;
    *flags = isAuto(i) ? kPropertyFlagAuto : kPropertyFlagManual;
    return S_OK;
  }

  HRESULT setProperty(PropertyGroup g, int32_t prop, int32_t value, int32_t flags) override {
    const int i = propertyIndex(g, prop);
    if (i < 0 || kControls[i].cid == 0) return E_PROP_ID_UNSUPPORTED;
    if (flags == 0 || (flags & ~(kPropertyFlagAuto | kPropertyFlagManual)) != 0) return E_INVALIDARG;
    const bool wantAuto = (flags & kPropertyFlagAuto) != 0;
    if (kControls[i].autoCid != 0 && hasAuto(i)) {
      const int r = setAuto(i, wantAuto);
      if (r != 0) return fromErrno(r);
    } else if (wantAuto) {
      return E_INVALIDARG;
    }
    v4l2_control c{};
    c.id = kControls[i].cid;
    c.value = value;
    const int r = v4l2Api().ioctl(fd_, VIDIOC_S_CTRL, &c);
    // In automatic mode the device may refuse a manual value; the mode is what counts.
    if (r != 0 && !(wantAuto && (r == -EBUSY || r == -EACCES)))
      return r == -EINVAL ? E_PROP_ID_UNSUPPORTED : fromErrno(r);
    return S_OK;
  }

  std::string deviceName() const override { return name_; }

 protected:
  std::vector<MediaType> deviceFormats() const override { return formats_; }

  MediaType currentDeviceFormat() const override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    SubType st;
    if (v4l2Api().ioctl(fd_, VIDIOC_G_FMT, &f) == 0 && mapPixelFormat(f.fmt.pix.pixelformat, st)) {
      return makeVideoType(st, static_cast<int32_t>(f.fmt.pix.width), static_cast<int32_t>(f.fmt.pix.height),
                           currentInterval());
    }
    return formats_.empty() ? MediaType() : formats_.front();
  }

  HRESULT applyDeviceFormat(const MediaType& mt) override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = static_cast<uint32_t>(mt.bmi().biWidth);
    f.fmt.pix.height = static_cast<uint32_t>(std::abs(mt.bmi().biHeight));
    f.fmt.pix.pixelformat = pixelFormatOf(mt.subtype);
    f.fmt.pix.field = V4L2_FIELD_ANY;
    const int r = v4l2Api().ioctl(fd_, VIDIOC_S_FMT, &f);
    if (r != 0) return fromErrno(r);
    if (f.fmt.pix.width != static_cast<uint32_t>(mt.bmi().biWidth) ||
        f.fmt.pix.height != static_cast<uint32_t>(std::abs(mt.bmi().biHeight)) ||
        f.fmt.pix.pixelformat != pixelFormatOf(mt.subtype)) {
      return VFW_E_INVALIDMEDIATYPE;
    }
    if (mt.format.AvgTimePerFrame > 0) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p.parm.capture.timeperframe.numerator = static_cast<uint32_t>(mt.format.AvgTimePerFrame);
      p.parm.capture.timeperframe.denominator = 10000000u;
      v4l2Api().ioctl(fd_, VIDIOC_S_PARM, &p);  // drivers without frame-rate control refuse it
    }
    return S_OK;
  }

  HRESULT startStreaming(const MediaType& mt) override {
    if (lost_) return E_DEVICE_NOT_CONNECTED;
    type_ = mt;
    // The driver's row length may exceed the packed one (rows padded for alignment).
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    bytesPerLine_ = v4l2Api().ioctl(fd_, VIDIOC_G_FMT, &f) == 0 ? f.fmt.pix.bytesperline : 0;
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    int r = v4l2Api().ioctl(fd_, VIDIOC_REQBUFS, &req);
    if (r != 0) return fromErrno(r);
    if (req.count < 2 || req.count > 32) {
      releaseBuffers();
      return E_FAIL;
    }
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      r = v4l2Api().ioctl(fd_, VIDIOC_QUERYBUF, &b);
      void* p = r == 0 && b.length > 0 ? v4l2Api().mmap(b.length, fd_, b.m.offset) : nullptr;
      if (!p) {
        releaseBuffers();
        return r != 0 ? fromErrno(r) : E_OUTOFMEMORY;
      }
      buffers_.push_back(Buffer{p, b.length});
      r = v4l2Api().ioctl(fd_, VIDIOC_QBUF, &b);
      if (r != 0) {
        releaseBuffers();
        return fromErrno(r);
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r = v4l2Api().ioctl(fd_, VIDIOC_STREAMON, &type);
    if (r != 0) {
      releaseBuffers();
      return fromErrno(r);
    }
    stop_ = false;
    thread_ = std::thread([this] { streamLoop(); });
    return S_OK;
  }

  void stopStreaming() override {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2Api().ioctl(fd_, VIDIOC_STREAMOFF, &type);
    releaseBuffers();
  }

 private:
  struct Buffer {
    void* addr;
    size_t length;
  };

  void enumerateFormats() {
    for (uint32_t i = 0; i < 64; ++i) {
      v4l2_fmtdesc d{};
      d.index = i;
      d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (v4l2Api().ioctl(fd_, VIDIOC_ENUM_FMT, &d) != 0) break;
      SubType st;
      if (!mapPixelFormat(d.pixelformat, st)) continue;
      for (uint32_t j = 0; j < 256; ++j) {
        v4l2_frmsizeenum s{};
        s.index = j;
        s.pixel_format = d.pixelformat;
        if (v4l2Api().ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          addFormat(st, d.pixelformat, s.discrete.width, s.discrete.height);
        } else {
          // Stepwise or continuous: the usual size when it fits, and the largest.
          const auto& w = s.stepwise;
          if (w.min_width <= 640 && w.max_width >= 640 && w.min_height <= 480 && w.max_height >= 480) {
            addFormat(st, d.pixelformat, 640, 480);
          }
          addFormat(st, d.pixelformat, w.max_width, w.max_height);
          break;
        }
      }
    }
  }

  void addFormat(SubType st, uint32_t pf, uint32_t w, uint32_t h) {
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || ((st == SubType::YUY2 || st == SubType::UYVY) && (w % 2))) return;
    int64_t interval = 666666;
    v4l2_frmivalenum iv{};
    iv.index = 0;
    iv.pixel_format = pf;
    iv.width = w;
    iv.height = h;
    if (v4l2Api().ioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0) {
      const v4l2_fract& f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
      if (f.denominator != 0 && f.numerator != 0) {
        interval = static_cast<int64_t>(f.numerator) * 10000000 / f.denominator;
      }
    }
    formats_.push_back(makeVideoType(st, static_cast<int32_t>(w), static_cast<int32_t>(h), interval));
  }

  int64_t currentInterval() const {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2Api().ioctl(fd_, VIDIOC_G_PARM, &p) == 0) {
      const v4l2_fract& f = p.parm.capture.timeperframe;
      if (f.numerator != 0 && f.denominator != 0) return static_cast<int64_t>(f.numerator) * 10000000 / f.denominator;
    }
    return 666666;
  }

  bool hasAuto(int i) const {
    if (kControls[i].autoCid == 0) return false;
    v4l2_queryctrl q{};
    q.id = kControls[i].autoCid;
    return v4l2Api().ioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED);
  }

  bool isAuto(int i) const {
    if (kControls[i].autoCid == 0) return false;
    v4l2_control c{};
    c.id = kControls[i].autoCid;
    if (v4l2Api().ioctl(fd_, VIDIOC_G_CTRL, &c) != 0) return false;
    if (c.id == V4L2_CID_EXPOSURE_AUTO) return c.value != V4L2_EXPOSURE_MANUAL;
    return c.value != 0;
  }

  int setAuto(int i, bool on) {
    v4l2_control c{};
    c.id = kControls[i].autoCid;
    if (c.id == V4L2_CID_EXPOSURE_AUTO) {
      c.value = on ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
    } else {
      c.value = on ? 1 : 0;
    }
    return v4l2Api().ioctl(fd_, VIDIOC_S_CTRL, &c);
  }

  void releaseBuffers() {
    for (Buffer& b : buffers_) v4l2Api().munmap(b.addr, b.length);
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    v4l2Api().ioctl(fd_, VIDIOC_REQBUFS, &req);
  }

  void deviceLost() {
    lost_ = true;
    signalDeviceLost(false);
  }

  // Ends the stream for a failure that is not the device's loss (a buffer the driver would
  // not take back): the graph hears of it, and a later run starts afresh.
  void streamError(int err) { notifyEvent(EC_ERRORABORT, static_cast<intptr_t>(fromErrno(err)), 0); }

  // Bytes of one packed row of the stream's frames; 0 for a compressed format.
  static size_t packedRowBytes(SubType st, int w) {
    switch (st) {
      case SubType::RGB24:
        return static_cast<size_t>(w) * 3;
      case SubType::YUY2:
      case SubType::UYVY:
        return static_cast<size_t>(w) * 2;
      case SubType::GREY:
        return static_cast<size_t>(w);
      default:
        return 0;
    }
  }

  void streamLoop() {
    const int w = type_.bmi().biWidth;
    const int h = std::abs(type_.bmi().biHeight);
    const size_t stride = dibStride(w, 24);
    const size_t packed = packedRowBytes(type_.subtype, w);
    // Rows are bytesperline apart in the buffer (never less than a packed row).
    const size_t srcStride = packed != 0 && bytesPerLine_ > packed ? bytesPerLine_ : packed;
    const size_t needed = packed != 0 && h > 0 ? srcStride * static_cast<size_t>(h - 1) + packed : 0;
    std::vector<uint8_t> frame;
    if (type_.subtype == SubType::RGB24)
      frame.resize(stride * static_cast<size_t>(h));
    else if (srcStride != packed)
      frame.resize(packed * static_cast<size_t>(h));
    while (!stop_) {
      const int pr = v4l2Api().poll(fd_, 100);
      if (pr == 0 || pr == -EINTR) continue;
      if (pr < 0) {
        deviceLost();
        return;
      }
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      const int r = v4l2Api().ioctl(fd_, VIDIOC_DQBUF, &b);
      if (r == -EAGAIN) continue;
      if (r != 0) {
        if (r == -ENODEV || r == -EIO || r == -ENXIO) {
          deviceLost();
          return;
        }
        continue;
      }
      if (b.index < buffers_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
        const Buffer& buf = buffers_[b.index];
        const size_t used = std::min<size_t>(b.bytesused, buf.length);
        const uint8_t* data = static_cast<const uint8_t*>(buf.addr);
        const int64_t t = static_cast<int64_t>(b.timestamp.tv_sec) * 10000000 + b.timestamp.tv_usec * 10;
        if (type_.subtype == SubType::RGB24) {
          // The device's rows are top-down; the graph's RGB24 is bottom-up (and padded to
          // four bytes).
          if (used >= needed) {
            for (int y = 0; y < h; ++y) {
              std::memcpy(frame.data() + static_cast<size_t>(h - 1 - y) * stride, data + y * srcStride, packed);
            }
            pushFrame(frame.data(), frame.size(), t);
          }
        } else if (srcStride != packed) {
          // Padded rows of an uncompressed format are packed for the converter.
          if (used >= needed) {
            for (int y = 0; y < h; ++y) std::memcpy(frame.data() + y * packed, data + y * srcStride, packed);
            pushFrame(frame.data(), frame.size(), t);
          }
        } else {
          pushFrame(data, used, t);
        }
      }
      const int q = v4l2Api().ioctl(fd_, VIDIOC_QBUF, &b);
      if (q == -ENODEV) {
        deviceLost();
        return;
      }
      if (q != 0) {
        // The buffer is the driver's no more: streaming on with fewer buffers would end
        // in an empty queue, which reads as a lost device.
        streamError(q);
        return;
      }
    }
  }

  std::string path_;
  int fd_;
  std::string name_;
  std::vector<MediaType> formats_;
  MediaType type_;
  std::vector<Buffer> buffers_;
  size_t bytesPerLine_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool readHexAttribute(const std::string& path, int& out) {
  std::string text;
  if (!v4l2Api().readAttribute(path, &text)) return false;
  text = trimmed(text);
  if (text.empty() || text.size() > 4) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<int>(v);
  return true;
}

class V4l2Moniker : public Moniker {
 public:
  V4l2Moniker(std::string path, std::string displayName, std::string card)
      : path_(std::move(path)), display_(std::move(displayName)), card_(std::move(card)) {}
  HRESULT GetDisplayName(std::string* out) override {
    if (!out) return E_POINTER;
    *out = display_;
    return S_OK;
  }
  HRESULT BindToObject(CaptureSourcePtr* out) override {
    if (!out) return E_POINTER;
    const int fd = v4l2Api().open(path_);
    if (fd < 0) return fromErrno(fd);
    *out = makeV4l2Source(path_, fd, display_);
    return S_OK;
  }
  HRESULT ReadFriendlyName(std::string* out) override {
    if (!out) return E_POINTER;
    if (card_.empty()) return E_FAIL;
    *out = card_;
    return S_OK;
  }

 private:
  std::string path_;
  std::string display_;
  std::string card_;
};

}  // namespace

void setV4l2Api(V4l2Api* api) { g_api = api; }

V4l2Api& v4l2Api() {
  V4l2Api* a = g_api.load();
  return a ? *a : g_real;
}

std::string v4l2DisplayName(const std::string& path, int vid, int pid) {
  // The node is named by its number only: "video" in the path would read as a "vid" key.
  int node = -1;
  const size_t digits = path.find_last_not_of("0123456789");
  if (digits != std::string::npos && digits + 1 < path.size()) node = std::atoi(path.c_str() + digits + 1);
  char buf[256];
  if (vid > 0 || pid > 0) {
    std::snprintf(buf, sizeof buf,
                  "@device:pnp:\\\\?\\usb#vid_%04x&pid_%04x&mi_00#v4l2&node_%d#"
                  "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
                  static_cast<unsigned>(vid) & 0xFFFFu, static_cast<unsigned>(pid) & 0xFFFFu, node);
  } else {
    std::snprintf(buf, sizeof buf, "@device:pnp:\\\\?\\v4l2#node_%d#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
                  node);
  }
  return buf;
}

CaptureSourcePtr makeV4l2Source(const std::string& path, int fd, const std::string& displayName) {
  return std::make_shared<V4l2Source>(path, fd, displayName);
}

std::vector<V4l2DeviceReport> scanV4l2Devices(std::vector<MonikerPtr>* out) {
  std::vector<V4l2DeviceReport> reports;
  V4l2Api& api = v4l2Api();
  for (const std::string& path : api.listDevices()) {
    V4l2DeviceReport rep;
    rep.path = path;
    const int fd = api.open(path);
    if (fd < 0) {
      rep.problem = std::string("cannot be opened: ") + std::strerror(-fd);
      reports.push_back(rep);
      continue;
    }
    v4l2_capability cap{};
    const int r = api.ioctl(fd, VIDIOC_QUERYCAP, &cap);
    api.close(fd);
    if (r != 0) {
      rep.problem = std::string("does not answer the capability query: ") + std::strerror(-r);
      reports.push_back(rep);
      continue;
    }
    char card[sizeof cap.card + 1] = {0};
    std::memcpy(card, cap.card, sizeof cap.card);
    rep.card = card;
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
      rep.problem = "is not a video capture device";
    } else if (!(caps & V4L2_CAP_STREAMING)) {
      rep.problem = "has no streaming input";
    }
    reports.push_back(rep);
    if (!rep.problem.empty() || !out) continue;
    const size_t slash = path.find_last_of('/');
    const std::string node = slash == std::string::npos ? path : path.substr(slash + 1);
    // The node's "device" link points at the USB interface; the USB device is its parent.
    const std::string base = "/sys/class/video4linux/" + node + "/device/../";
    int vid = 0, pid = 0;
    if (!readHexAttribute(base + "idVendor", vid) || !readHexAttribute(base + "idProduct", pid)) vid = pid = 0;
    out->push_back(std::make_shared<V4l2Moniker>(path, v4l2DisplayName(path, vid, pid), card));
  }
  return reports;
}

void appendV4l2Monikers(std::vector<MonikerPtr>& out) {
  if (!hardwareCamerasEnabled()) return;
  scanV4l2Devices(&out);
}

}  // namespace lenslink::graph

namespace lenslink::testing {

std::vector<std::string> describeVideoDevices() {
  std::vector<std::string> lines;
  for (const auto& r : graph::scanV4l2Devices()) {
    std::string line = r.path;
    if (!r.card.empty()) line += " (" + r.card + ")";
    line += r.problem.empty() ? ": a capture camera" : ": " + r.problem;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace lenslink::testing
