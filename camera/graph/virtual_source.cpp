#include "graph/virtual_source.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/clock.h"
#include "platform/settings.h"
#include "virtual_camera.h"
#include "virtual_module.h"

namespace lenslink {

namespace virtualcam {

std::vector<Property> CameraConfig::defaultProperties() {
  // A typical USB camera: most video processing properties, exposure, focus and zoom.
  auto p = [](int id, int mn, int mx, int st, int def, bool autoCapable, bool automatic) {
    Property q;
    q.id = id;
    q.minimum = mn;
    q.maximum = mx;
    q.step = st;
    q.defaultValue = def;
    q.value = def;
    q.autoCapable = autoCapable;
    q.automatic = automatic;
    return q;
  };
  return {
      p(0, -64, 64, 1, 0, false, false),      p(1, 0, 95, 1, 32, false, false),  p(2, -2000, 2000, 1, 0, false, false),
      p(3, 0, 100, 1, 64, false, false),      p(4, 1, 7, 1, 2, false, false),    p(5, 100, 300, 1, 100, false, false),
      p(7, 2800, 6500, 10, 4600, true, true), p(8, 0, 2, 1, 1, false, false),    p(9, 0, 255, 1, 0, false, false),
      p(13, 100, 500, 1, 100, false, false),  p(14, -13, -1, 1, -6, true, true), p(16, 0, 255, 1, 0, true, true)};
}

}  // namespace virtualcam

namespace graph {

using virtualcam::CameraConfig;
using virtualcam::Frame;
using virtualcam::Pacing;

namespace {

class VirtualSource;

struct VirtualDevice {
  int id = 0;
  bool fromConfig = false;
  CameraConfig desc;
  std::string displayName;
  std::vector<MediaType> formats;
  MediaType current;
  std::vector<std::string> files;  // resolved frame files

  std::mutex mu;  // guards the members below
  bool plugged = true;
  uint64_t generation = 1;
  std::map<int, virtualcam::Property> properties;
  std::vector<std::weak_ptr<VirtualSource>> bound;
  std::condition_variable cv;
  uint64_t delivered = 0;
};

using DevicePtr = std::shared_ptr<VirtualDevice>;

std::mutex g_mu;
std::vector<DevicePtr> g_devices;
bool g_configLoaded = false;
int g_nextId = 1;

std::string makeDisplayName(int vid, int pid, int id) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "@device:pnp:\\\\?\\usb#vid_%04x&pid_%04x&mi_00#virtual&%d#"
                "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
                static_cast<unsigned>(vid) & 0xFFFFu, static_cast<unsigned>(pid) & 0xFFFFu, id);
  return buf;
}

bool isImageFile(const std::string& name) {
  static const char* exts[] = {".png", ".jpg", ".jpeg", ".bmp", ".pgm", ".ppm", ".tif", ".tiff"};
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : exts) {
    const size_t n = std::strlen(e);
    if (lower.size() > n && lower.compare(lower.size() - n, n, e) == 0) return true;
  }
  return false;
}

std::vector<std::string> listImageFolder(const std::string& folder) {
  std::vector<std::string> files;
  DIR* d = opendir(folder.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !isImageFile(name)) continue;
    files.push_back(folder + "/" + name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// Converts a top-down BGR image into the bytes of one sample of `mt`.
bool encodeFrame(const cv::Mat& bgrIn, const MediaType& mt, std::vector<uint8_t>& out) {
  const int w = mt.bmi().biWidth;
  const int hSigned = mt.bmi().biHeight;
  const int h = hSigned < 0 ? -hSigned : hSigned;
  if (w <= 0 || h <= 0 || bgrIn.empty()) return false;
  cv::Mat bgr;
  if (bgrIn.cols != w || bgrIn.rows != h) {
    cv::resize(bgrIn, bgr, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  } else {
    bgr = bgrIn.isContinuous() ? bgrIn : bgrIn.clone();
  }
  switch (mt.subtype) {
    case SubType::RGB24: {
      const size_t stride = dibStride(w, 24);
      out.assign(stride * static_cast<size_t>(h), 0);
      for (int r = 0; r < h; ++r) {
        const int dr = hSigned > 0 ? h - 1 - r : r;  // bottom-up unless the height is negative
        std::memcpy(out.data() + static_cast<size_t>(dr) * stride, bgr.ptr(r), static_cast<size_t>(w) * 3);
      }
      return true;
    }
    case SubType::YUY2:
    case SubType::UYVY:
      out.assign(static_cast<size_t>(w) * 2 * static_cast<size_t>(h), 0);
      if (mt.subtype == SubType::YUY2) {
        bgrToYuy2(bgr.data, w, h, out.data());
      } else {
        bgrToUyvy(bgr.data, w, h, out.data());
      }
      return true;
    case SubType::MJPG:
      return cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, 92});
    case SubType::GREY: {
      cv::Mat grey;
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      out.assign(grey.data, grey.data + static_cast<size_t>(w) * static_cast<size_t>(h));
      return true;
    }
    case SubType::None:
      break;
  }
  return false;
}

// The test pattern of frame k: colour bars, a moving block and the counter stamped as
// 32 blocks of 8 x 8 pixels (most significant bit first) along the top rows.
cv::Mat patternFrame(int w, int h, uint32_t k) {
  cv::Mat img(h, w, CV_8UC3);
  static const cv::Vec3b bars[8] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                    {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {40, 40, 40}};
  for (int x = 0; x < w; ++x) {
    const cv::Vec3b c = bars[std::min(7, x * 8 / std::max(1, w))];
    for (int y = 0; y < h; ++y) img.at<cv::Vec3b>(y, x) = c;
  }
  const int bx = static_cast<int>((k * 8u) % static_cast<uint32_t>(std::max(1, w - 32)));
  cv::rectangle(img, cv::Rect(bx, h / 2, 32, 32), cv::Scalar(128, 128, 128), cv::FILLED);
  for (int i = 0; i < 32 && (i + 1) * 8 <= w && h >= 8; ++i) {
    const bool bit = ((k >> (31 - i)) & 1u) != 0;
    cv::rectangle(img, cv::Rect(i * 8, 0, 8, 8), bit ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
  }
  if (h >= 48) {
    cv::putText(img, std::to_string(k), cv::Point(8, 40), cv::FONT_HERSHEY_SIMPLEX, 0.9, cv::Scalar(0, 0, 0), 2);
  }
  return img;
}

cv::Mat frameToMat(const Frame& f) {
  if (f.width <= 0 || f.height <= 0 || f.bgr.size() < static_cast<size_t>(f.width) * f.height * 3) return cv::Mat();
  return cv::Mat(f.height, f.width, CV_8UC3, const_cast<uint8_t*>(f.bgr.data())).clone();
}

const virtualcam::Property* findProperty(const std::map<int, virtualcam::Property>& props, PropertyGroup g,
                                         int32_t prop, int* idOut) {
  const int id = g == PropertyGroup::VideoProcAmp ? prop : prop + 10;
  if (prop < 0 || (g == PropertyGroup::VideoProcAmp && prop > 9) || (g == PropertyGroup::CameraControl && prop > 6)) {
    return nullptr;
  }
  auto it = props.find(id);
  if (it == props.end()) return nullptr;
  if (idOut) *idOut = id;
  return &it->second;
}

class VirtualSource : public CaptureSource {
 public:
  VirtualSource(DevicePtr dev, uint64_t generation)
      : CaptureSource("Virtual Capture"), dev_(std::move(dev)), generation_(generation) {}
  ~VirtualSource() override { stopStreaming(); }

  bool supportsGroup(PropertyGroup g) const override {
    std::lock_guard<std::mutex> lock(dev_->mu);
    for (const auto& kv : dev_->properties) {
      if ((g == PropertyGroup::VideoProcAmp) == (kv.first < 10)) return true;
    }
    return false;
  }

  HRESULT getPropertyRange(PropertyGroup g, int32_t prop, PropertyRange* range) override {
    std::lock_guard<std::mutex> lock(dev_->mu);
    const virtualcam::Property* p = findProperty(dev_->properties, g, prop, nullptr);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    range->minimum = p->minimum;
    range->maximum = p->maximum;
    range->step = p->step;
    range->defaultValue = p->defaultValue;
    range->capsFlags = kPropertyFlagManual | (p->autoCapable ? kPropertyFlagAuto : 0);
    return S_OK;
  }

  HRESULT getProperty(PropertyGroup g, int32_t prop, int32_t* value, int32_t* flags) override {
    std::lock_guard<std::mutex> lock(dev_->mu);
    if (!alive()) return E_DEVICE_NOT_CONNECTED;
    const virtualcam::Property* p = findProperty(dev_->properties, g, prop, nullptr);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    *value = p->value;
    *flags = p->automatic ? kPropertyFlagAuto : kPropertyFlagManual;
    return S_OK;
  }

  HRESULT setProperty(PropertyGroup g, int32_t prop, int32_t value, int32_t flags) override {
    std::lock_guard<std::mutex> lock(dev_->mu);
    if (!alive()) return E_DEVICE_NOT_CONNECTED;
    int id = 0;
    if (!findProperty(dev_->properties, g, prop, &id)) return E_PROP_ID_UNSUPPORTED;
    virtualcam::Property& p = dev_->properties[id];
    const bool wantAuto = (flags & kPropertyFlagAuto) != 0;
    if ((flags & ~(kPropertyFlagAuto | kPropertyFlagManual)) != 0 || flags == 0) return E_INVALIDARG;
    if (wantAuto && !p.autoCapable) return E_INVALIDARG;
    if (value < p.minimum || value > p.maximum) return E_INVALIDARG;
    p.value = value;
    p.automatic = wantAuto;
    return S_OK;
  }

  bool hasPropertyPages() const override { return dev_->desc.propertyPages; }

  ExtensionUnitAnswer extensionUnit() const override {
    ExtensionUnitAnswer a;
    using virtualcam::ExtensionUnit;
    const ExtensionUnit xu = dev_->desc.extensionUnit;
    a.opens = xu != ExtensionUnit::None;
    a.probes = a.opens && xu != ExtensionUnit::NoAnswer;
    a.visible = a.probes && xu == ExtensionUnit::Visible;
    a.nearInfrared = a.probes && xu == ExtensionUnit::NearInfrared;
    return a;
  }

  std::string deviceName() const override { return dev_->displayName; }

  // Called with the device lock held.
  void onPlugChange(bool back) { signalDeviceLost(back); }
  void onInjectedEvent(int32_t code, intptr_t p1, intptr_t p2) { notifyEvent(code, p1, p2); }
  bool streaming() const { return running_.load() && !finished_.load(); }
  void addSteps(int n) {
    {
      std::lock_guard<std::mutex> lock(stepMu_);
      steps_ += n;
    }
    stepCv_.notify_all();
  }

 protected:
  std::vector<MediaType> deviceFormats() const override { return dev_->formats; }
  MediaType currentDeviceFormat() const override {
    std::lock_guard<std::mutex> lock(dev_->mu);
    return dev_->current;
  }
  HRESULT applyDeviceFormat(const MediaType& mt) override {
    std::lock_guard<std::mutex> lock(dev_->mu);
    if (!alive()) return E_DEVICE_NOT_CONNECTED;
    dev_->current = mt;
    return S_OK;
  }

  HRESULT startStreaming(const MediaType& mt) override {
    {
      std::lock_guard<std::mutex> lock(dev_->mu);
      if (!alive()) return E_DEVICE_NOT_CONNECTED;
      if (dev_->desc.failRun) return E_FAIL;
    }
    stopStreaming();
    type_ = mt;
    stop_ = false;
    finished_ = false;
    {
      std::lock_guard<std::mutex> lock(stepMu_);
      steps_ = 0;
    }
    prepareSources();
    running_ = true;
    thread_ = std::thread([this] { streamLoop(); });
    return S_OK;
  }

  void stopStreaming() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(stepMu_);
      stop_ = true;
    }
    stepCv_.notify_all();
    thread_.join();
    running_ = false;
    {
      std::lock_guard<std::mutex> lock(dev_->mu);
      dev_->cv.notify_all();
    }
  }

 private:
  bool alive() const { return dev_->plugged && dev_->generation == generation_; }

  void prepareSources() {
    memFrames_.clear();
    cache_.clear();
    cacheBytes_ = 0;
    std::lock_guard<std::mutex> lock(dev_->mu);
    for (const Frame& f : dev_->desc.frames) memFrames_.push_back(frameToMat(f));
  }

  size_t sourceCount() const {
    if (!memFrames_.empty()) return memFrames_.size();
    return dev_->files.size();
  }

  // The sample bytes of frame k; empty when the source frame cannot be read.
  const std::vector<uint8_t>& sampleFor(uint64_t k) {
    const size_t n = sourceCount();
    if (n == 0) {
      scratch_.clear();
      encodeFrame(patternFrame(type_.bmi().biWidth, std::abs(type_.bmi().biHeight), static_cast<uint32_t>(k)), type_,
                  scratch_);
      return scratch_;
    }
    size_t idx = dev_->desc.loop ? static_cast<size_t>(k % n) : static_cast<size_t>(std::min<uint64_t>(k, n - 1));
    auto it = cache_.find(idx);
    if (it != cache_.end()) return it->second;
    cv::Mat img;
    if (!memFrames_.empty()) {
      img = memFrames_[idx];
    } else {
      img = cv::imread(dev_->files[idx], cv::IMREAD_COLOR);
    }
    std::vector<uint8_t> bytes;
    if (img.empty() || !encodeFrame(img, type_, bytes)) bytes.clear();
    constexpr size_t kCacheLimit = 160u << 20;
    if (cacheBytes_ + bytes.size() <= kCacheLimit) {
      cacheBytes_ += bytes.size();
      return cache_.emplace(idx, std::move(bytes)).first->second;
    }
    scratch_ = std::move(bytes);
    return scratch_;
  }

  // Waits for the next frame's turn; false when streaming is to end.
  bool waitTurn(Pacing pacing, int64_t dueMicros) {
    if (pacing == Pacing::Stepped) {
      std::unique_lock<std::mutex> lock(stepMu_);
      stepCv_.wait(lock, [&] { return stop_ || steps_ > 0; });
      if (stop_) return false;
      --steps_;
      return true;
    }
    if (pacing == Pacing::RealTime) {
      // Paced on the platform clock. A fake clock is polled every millisecond (the test
      // moves it); the real clock is waited on directly. Either wait ends at once on stop.
      const bool fake = dynamic_cast<platform::FakeClock*>(&platform::clockSource()) != nullptr;
      std::unique_lock<std::mutex> lock(stepMu_);
      for (;;) {
        if (stop_) return false;
        const int64_t now = platform::nowMicros();
        if (now >= dueMicros) return true;
        const int64_t waitUs = fake ? 1000 : std::min<int64_t>(dueMicros - now, 5000);
        stepCv_.wait_for(lock, std::chrono::microseconds(waitUs), [&] { return stop_; });
      }
    }
    std::lock_guard<std::mutex> lock(stepMu_);
    return !stop_;
  }

  void streamLoop() {
    const Pacing pacing = dev_->desc.pacing;
    const int64_t interval = type_.format.AvgTimePerFrame > 0 ? type_.format.AvgTimePerFrame : 666666;
    const int64_t start = platform::nowMicros();
    for (uint64_t k = 0;; ++k) {
      const int64_t due = start + static_cast<int64_t>(k) * interval / 10;
      if (!waitTurn(pacing, due)) break;
      {
        std::lock_guard<std::mutex> lock(dev_->mu);
        if (!alive()) break;
      }
      const std::vector<uint8_t>& bytes = sampleFor(k);
      if (!bytes.empty()) {
        const int64_t t =
            pacing == Pacing::RealTime ? (platform::nowMicros() - start) * 10 : static_cast<int64_t>(k) * interval;
        pushFrame(bytes.data(), bytes.size(), t);
      }
      {
        std::lock_guard<std::mutex> lock(dev_->mu);
        ++dev_->delivered;
      }
      dev_->cv.notify_all();
      if (pacing == Pacing::FreeRunning) std::this_thread::yield();
    }
    finished_ = true;
    std::lock_guard<std::mutex> lock(dev_->mu);
    dev_->cv.notify_all();
  }

  DevicePtr dev_;
  uint64_t generation_;
  MediaType type_;
  std::thread thread_;
  std::mutex stepMu_;
  std::condition_variable stepCv_;
  int steps_ = 0;
  bool stop_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::vector<cv::Mat> memFrames_;
  std::map<size_t, std::vector<uint8_t>> cache_;
  size_t cacheBytes_ = 0;
  std::vector<uint8_t> scratch_;
};

class VirtualMoniker : public Moniker {
 public:
  explicit VirtualMoniker(DevicePtr dev) : dev_(std::move(dev)) {}
  HRESULT GetDisplayName(std::string* out) override {
    if (!out) return E_POINTER;
    *out = dev_->displayName;
    return S_OK;
  }
  HRESULT BindToObject(CaptureSourcePtr* out) override {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> lock(dev_->mu);
    if (!dev_->plugged) return E_DEVICE_NOT_CONNECTED;
    if (dev_->desc.bindFails) return E_FAIL;
    auto src = std::make_shared<VirtualSource>(dev_, dev_->generation);
    dev_->bound.erase(std::remove_if(dev_->bound.begin(), dev_->bound.end(),
                                     [](const std::weak_ptr<VirtualSource>& w) { return w.expired(); }),
                      dev_->bound.end());
    dev_->bound.push_back(src);
    *out = src;
    return S_OK;
  }
  HRESULT ReadFriendlyName(std::string* out) override {
    if (!out) return E_POINTER;
    if (!dev_->desc.friendlyNameReadable) return E_FAIL;
    *out = dev_->desc.friendlyName;
    return S_OK;
  }

 private:
  DevicePtr dev_;
};

// Validates a camera description and makes the device; false with a reason.
bool makeDevice(const CameraConfig& desc, bool fromConfig, DevicePtr& out, std::string* error) {
  auto dev = std::make_shared<VirtualDevice>();
  dev->desc = desc;
  dev->fromConfig = fromConfig;
  if (desc.formats.empty()) {
    if (error) *error = "a camera needs at least one format";
    return false;
  }
  for (const virtualcam::Format& f : desc.formats) {
    SubType st;
    if (!parseSubType(f.subtype, st)) {
      if (error) *error = "unknown format \"" + f.subtype + "\"";
      return false;
    }
    if (f.width <= 0 || f.width > 8192 || f.height == 0 || f.height > 8192 || f.height < -8192 ||
        (f.height < 0 && st != SubType::RGB24) || ((st == SubType::YUY2 || st == SubType::UYVY) && f.width % 2)) {
      if (error) *error = "bad frame size for " + f.subtype;
      return false;
    }
    dev->formats.push_back(makeVideoType(st, f.width, f.height, f.interval > 0 ? f.interval : 666666));
  }
  dev->current = dev->formats.front();
  for (const virtualcam::Property& p : desc.properties) {
    if (p.id < 0 || p.id > 16 || p.minimum > p.maximum) {
      if (error) *error = "bad property " + std::to_string(p.id);
      return false;
    }
    dev->properties[p.id] = p;
  }
  if (!desc.frameFolder.empty()) {
    dev->files = listImageFolder(desc.frameFolder);
    if (dev->files.empty()) {
      if (error) *error = "no image files in " + desc.frameFolder;
      return false;
    }
  } else {
    dev->files = desc.frameFiles;
  }
  out = std::move(dev);
  return true;
}

int addDeviceLocked(DevicePtr dev) {
  dev->id = g_nextId++;
  dev->displayName =
      dev->desc.displayName.empty() ? makeDisplayName(dev->desc.vid, dev->desc.pid, dev->id) : dev->desc.displayName;
  g_devices.push_back(dev);
  return dev->id;
}

// ---- configuration file

bool readHexOrInt(const Json::Value& v, int& out) {
  if (v.isInt()) {
    out = v.asInt();
    return true;
  }
  if (!v.isString()) return false;
  const std::string s = v.asString();
  if (s.empty() || s.size() > 8) return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(s.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<int>(n);
  return true;
}

int propertyIdByName(const std::string& name) {
  static const char* names[] = {"brightness",  "contrast",     "hue",       "saturation", "sharpness", "gamma",
                                "colorenable", "whitebalance", "backlight", "gain",       "pan",       "tilt",
                                "roll",        "zoom",         "exposure",  "iris",       "focus"};
  for (int i = 0; i < 17; ++i) {
    if (name == names[i]) return i;
  }
  return -1;
}

bool parseFormat(const Json::Value& v, virtualcam::Format& f) {
  if (v.isString()) {
    char sub[16] = {0};
    int w = 0, h = 0;
    if (std::sscanf(v.asCString(), "%15s %dx%d", sub, &w, &h) != 3) return false;
    f.subtype = sub;
    f.width = w;
    f.height = h;
    return true;
  }
  if (!v.isObject()) return false;
  f.subtype = v.get("subtype", "RGB24").asString();
  f.width = v.get("width", 640).asInt();
  f.height = v.get("height", 480).asInt();
  f.interval = v.get("interval", 666666).asInt64();
  return true;
}

bool parseCamera(const Json::Value& c, const std::string& baseDir, CameraConfig& desc, std::string& error) {
  if (!c.isObject()) {
    error = "a camera must be an object";
    return false;
  }
  try {
    desc.displayName = c.get("displayName", "").asString();
    desc.friendlyName = c.get("friendlyName", desc.friendlyName).asString();
    if (c.isMember("vid") && !readHexOrInt(c["vid"], desc.vid)) {
      error = "bad vid";
      return false;
    }
    if (c.isMember("pid") && !readHexOrInt(c["pid"], desc.pid)) {
      error = "bad pid";
      return false;
    }
    if (c.isMember("formats")) {
      if (!c["formats"].isArray()) {
        error = "formats must be a list";
        return false;
      }
      desc.formats.clear();
      for (const Json::Value& f : c["formats"]) {
        virtualcam::Format fmt;
        if (!parseFormat(f, fmt)) {
          error = "bad format entry";
          return false;
        }
        desc.formats.push_back(fmt);
      }
    }
    auto resolve = [&](const std::string& p) { return (p.empty() || p[0] == '/') ? p : baseDir + "/" + p; };
    if (c.isMember("frames")) {
      const Json::Value& fr = c["frames"];
      if (fr.isArray()) {
        for (const Json::Value& f : fr) desc.frameFiles.push_back(resolve(f.asString()));
      } else {
        const std::string p = resolve(fr.asString());
        if (isImageFile(p)) {
          desc.frameFiles.push_back(p);
        } else {
          desc.frameFolder = p;
        }
      }
    }
    const std::string pacing = c.get("pacing", "realtime").asString();
    if (pacing == "realtime") {
      desc.pacing = Pacing::RealTime;
    } else if (pacing == "free") {
      desc.pacing = Pacing::FreeRunning;
    } else if (pacing == "stepped") {
      desc.pacing = Pacing::Stepped;
    } else {
      error = "unknown pacing \"" + pacing + "\"";
      return false;
    }
    desc.loop = c.get("loop", true).asBool();
    const std::string xu = c.get("extensionUnit", "none").asString();
    using virtualcam::ExtensionUnit;
    if (xu == "none") {
      desc.extensionUnit = ExtensionUnit::None;
    } else if (xu == "noanswer") {
      desc.extensionUnit = ExtensionUnit::NoAnswer;
    } else if (xu == "unknown") {
      desc.extensionUnit = ExtensionUnit::Unknown;
    } else if (xu == "visible") {
      desc.extensionUnit = ExtensionUnit::Visible;
    } else if (xu == "nir") {
      desc.extensionUnit = ExtensionUnit::NearInfrared;
    } else {
      error = "unknown extensionUnit \"" + xu + "\"";
      return false;
    }
    desc.propertyPages = c.get("propertyPages", false).asBool();
    desc.failRun = c.get("failRun", false).asBool();
    desc.friendlyNameReadable = c.get("friendlyNameReadable", true).asBool();
    desc.bindFails = c.get("bindFails", false).asBool();
    if (c.isMember("properties")) {
      const Json::Value& props = c["properties"];
      if (!props.isObject()) {
        error = "properties must be an object";
        return false;
      }
      desc.properties.clear();
      for (const std::string& name : props.getMemberNames()) {
        const int id = propertyIdByName(name);
        const Json::Value& p = props[name];
        if (id < 0 || !p.isObject()) {
          error = "unknown property \"" + name + "\"";
          return false;
        }
        virtualcam::Property q;
        q.id = id;
        q.minimum = p.get("min", 0).asInt();
        q.maximum = p.get("max", 255).asInt();
        q.step = p.get("step", 1).asInt();
        q.defaultValue = p.get("default", q.minimum).asInt();
        q.value = p.get("value", q.defaultValue).asInt();
        q.automatic = p.get("auto", false).asBool();
        q.autoCapable = p.get("autoCapable", q.automatic).asBool();
        desc.properties.push_back(q);
      }
    }
  } catch (const Json::Exception& e) {
    error = std::string("bad value: ") + e.what();
    return false;
  }
  return true;
}

bool loadConfigLocked(const std::string& path, std::string* error) {
  std::vector<DevicePtr> keep;
  for (auto& d : g_devices) {
    if (!d->fromConfig) keep.push_back(d);
  }
  g_devices.swap(keep);
  g_configLoaded = true;
  if (path.empty()) return true;
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errs;
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errs);
  } catch (const std::exception& e) {
    errs = e.what();  // nested deeper than the parser goes, for one
  }
  if (!parsed || !root.isObject() || !root["cameras"].isArray()) {
    if (error) *error = "not a camera list: " + errs;
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::vector<DevicePtr> made;
  for (const Json::Value& c : root["cameras"]) {
    CameraConfig desc;
    std::string why;
    DevicePtr dev;
    if (!parseCamera(c, baseDir, desc, why) || !makeDevice(desc, true, dev, &why)) {
      if (error) *error = why;
      return false;
    }
    made.push_back(dev);
  }
  // Configured cameras come first, in file order.
  std::vector<DevicePtr> all;
  for (auto& d : made) {
    d->id = g_nextId++;
    d->displayName =
        d->desc.displayName.empty() ? makeDisplayName(d->desc.vid, d->desc.pid, d->id) : d->desc.displayName;
    all.push_back(d);
  }
  for (auto& d : g_devices) all.push_back(d);
  g_devices.swap(all);
  return true;
}

void ensureConfigLocked() {
  if (g_configLoaded) return;
  std::string error;
  const std::string path = platform::setting("SENTROVA_VIRTUAL_CAMERAS");
  if (!loadConfigLocked(path, &error)) {
    std::fprintf(stderr, "Lenslink: virtual cameras from %s not loaded: %s\n", path.c_str(), error.c_str());
  }
}

DevicePtr findLocked(int id) {
  for (auto& d : g_devices) {
    if (d->id == id) return d;
  }
  return nullptr;
}

DevicePtr findDevice(int id) {
  std::lock_guard<std::mutex> lock(g_mu);
  return findLocked(id);
}

std::vector<std::shared_ptr<VirtualSource>> boundSources(VirtualDevice& d) {
  std::vector<std::shared_ptr<VirtualSource>> out;
  for (auto& w : d.bound) {
    if (auto s = w.lock()) out.push_back(s);
  }
  return out;
}

}  // namespace

void appendVirtualCameraMonikers(std::vector<MonikerPtr>& out) {
  std::lock_guard<std::mutex> lock(g_mu);
  ensureConfigLocked();
  for (auto& d : g_devices) {
    std::lock_guard<std::mutex> dl(d->mu);
    if (d->plugged) out.push_back(std::make_shared<VirtualMoniker>(d));
  }
}

}  // namespace graph

namespace virtualcam {

using graph::DevicePtr;

int declareCamera(const CameraConfig& desc) {
  DevicePtr dev;
  if (!graph::makeDevice(desc, false, dev, nullptr)) return -1;
  std::lock_guard<std::mutex> lock(graph::g_mu);
  graph::ensureConfigLocked();
  return graph::addDeviceLocked(dev);
}

bool removeCamera(int id) {
  std::lock_guard<std::mutex> lock(graph::g_mu);
  auto& v = graph::g_devices;
  auto it = std::find_if(v.begin(), v.end(), [&](const DevicePtr& d) { return d->id == id; });
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

void removeAllCameras() {
  std::lock_guard<std::mutex> lock(graph::g_mu);
  graph::g_devices.clear();
  graph::g_configLoaded = true;
}

std::vector<int> cameraIds() {
  std::lock_guard<std::mutex> lock(graph::g_mu);
  graph::ensureConfigLocked();
  std::vector<int> ids;
  for (auto& d : graph::g_devices) ids.push_back(d->id);
  return ids;
}

bool reloadConfiguration(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(graph::g_mu);
  const std::string p = path.empty() ? platform::setting("SENTROVA_VIRTUAL_CAMERAS") : path;
  return graph::loadConfigLocked(p, error);
}

bool unplug(int id) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return false;
  std::vector<std::shared_ptr<graph::VirtualSource>> sources;  // released after the lock
  std::lock_guard<std::mutex> lock(d->mu);
  if (!d->plugged) return false;
  d->plugged = false;
  sources = graph::boundSources(*d);
  for (auto& s : sources) s->onPlugChange(false);
  d->cv.notify_all();
  return true;
}

bool replug(int id) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return false;
  std::vector<std::shared_ptr<graph::VirtualSource>> sources;  // released after the lock
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->plugged) return false;
  d->plugged = true;
  ++d->generation;
  sources = graph::boundSources(*d);
  for (auto& s : sources) s->onPlugChange(true);
  return true;
}

int step(int id, int n, int timeoutMs) {
  DevicePtr d = graph::findDevice(id);
  if (!d || n <= 0) return 0;
  std::vector<std::shared_ptr<graph::VirtualSource>> streaming;
  std::vector<std::shared_ptr<graph::VirtualSource>> all;  // released after the lock
  uint64_t start;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    all = graph::boundSources(*d);
    for (auto& s : all) {
      if (s->streaming()) streaming.push_back(s);
    }
    start = d->delivered;
  }
  if (streaming.empty()) return 0;
  for (auto& s : streaming) s->addSteps(n);
  const uint64_t target = start + static_cast<uint64_t>(n) * streaming.size();
  std::unique_lock<std::mutex> lock(d->mu);
  d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] {
    if (d->delivered >= target) return true;
    for (auto& s : streaming) {
      if (s->streaming()) return false;
    }
    return true;
  });
  return static_cast<int>(std::min<uint64_t>(d->delivered - start, static_cast<uint64_t>(n) * streaming.size()));
}

uint64_t framesDelivered(int id) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return 0;
  std::lock_guard<std::mutex> lock(d->mu);
  return d->delivered;
}

bool isStreaming(int id) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return false;
  std::vector<std::shared_ptr<graph::VirtualSource>> sources;  // released after the lock
  std::lock_guard<std::mutex> lock(d->mu);
  sources = graph::boundSources(*d);
  for (auto& s : sources) {
    if (s->streaming()) return true;
  }
  return false;
}

bool setFrames(int id, const std::vector<Frame>& frames) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return false;
  std::lock_guard<std::mutex> lock(d->mu);
  d->desc.frames = frames;
  return true;
}

bool propertyValue(int id, int property, int* value, bool* automatic) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return false;
  std::lock_guard<std::mutex> lock(d->mu);
  auto it = d->properties.find(property);
  if (it == d->properties.end()) return false;
  if (value) *value = it->second.value;
  if (automatic) *automatic = it->second.automatic;
  return true;
}

bool injectGraphEvent(int id, int32_t code, intptr_t p1, intptr_t p2) {
  DevicePtr d = graph::findDevice(id);
  if (!d) return false;
  std::vector<std::shared_ptr<graph::VirtualSource>> sources;  // released after the lock
  std::lock_guard<std::mutex> lock(d->mu);
  sources = graph::boundSources(*d);
  for (auto& s : sources) s->onInjectedEvent(code, p1, p2);
  return !sources.empty();
}

bool readStampedCounter(const uint8_t* bgr, int width, int height, size_t stride, uint32_t* counter) {
  if (!bgr || !counter || width < 256 || height < 8 || stride < static_cast<size_t>(width) * 3) return false;
  const uint8_t* row = bgr + static_cast<size_t>(height - 1 - 4) * stride;  // top row 4 of a bottom-up frame
  uint32_t v = 0;
  for (int i = 0; i < 32; ++i) {
    const uint8_t* px = row + static_cast<size_t>(i * 8 + 4) * 3;
    const int luma = (px[0] + px[1] + px[2]) / 3;
    v = (v << 1) | (luma > 128 ? 1u : 0u);
  }
  *counter = v;
  return true;
}

}  // namespace virtualcam

namespace {

// Constant-initialised: the camera library may join before this library's own start-up code has run.
std::atomic<const LibraryHooks*> g_libraryHooks{nullptr};
constexpr VirtualModule kModule{&graph::appendVirtualCameraMonikers};

}  // namespace

const LibraryHooks* libraryHooks() { return g_libraryHooks.load(); }

}  // namespace lenslink

const lenslink::VirtualModule* LenslinkVirtual_Attach(int abi, const lenslink::LibraryHooks* hooks) {
  if (abi != lenslink::kVirtualModuleAbi || hooks == nullptr) return nullptr;
  lenslink::g_libraryHooks.store(hooks);
  return &lenslink::kModule;
}
