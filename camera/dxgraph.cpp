#include "dxgraph.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <set>

#include "identify.h"
#include "lenslink_testing.h"
#include "platform/window.h"

namespace lenslink {

using namespace graph;

namespace {

std::mutex g_headerMu;
QUVO_BITMAPINFOHEADER g_visFrameHeader{};
QUVO_BITMAPINFOHEADER g_nirFrameHeader{};

void writeFrameHeader(bool nir, const QUVO_BITMAPINFOHEADER* h) {
  std::lock_guard<std::mutex> lock(g_headerMu);
  QUVO_BITMAPINFOHEADER& dst = nir ? g_nirFrameHeader : g_visFrameHeader;
  if (h) {
    dst = *h;
  } else {
    dst = QUVO_BITMAPINFOHEADER{};
  }
}

QUVO_BITMAPINFOHEADER toQuvo(const BitmapInfoHeader& b) {
  QUVO_BITMAPINFOHEADER q;
  static_assert(sizeof q == sizeof b, "same layout");
  std::memcpy(&q, &b, sizeof q);
  return q;
}

std::mutex g_liveMu;
std::set<const void*> g_live;

std::mutex g_pageMu;
testing::PropertyFrameHandler g_pageHandler;

std::atomic<bool> g_refuseStops{false};

bool isPlatformWindowValue(QUVO_HWND h) { return h != 0 && h <= std::numeric_limits<platform::WindowId>::max(); }

}  // namespace

QUVO_BITMAPINFOHEADER visFrameHeader() {
  std::lock_guard<std::mutex> lock(g_headerMu);
  return g_visFrameHeader;
}

QUVO_BITMAPINFOHEADER nirFrameHeader() {
  std::lock_guard<std::mutex> lock(g_headerMu);
  return g_nirFrameHeader;
}

void resetFrameHeaders() {
  writeFrameHeader(false, nullptr);
  writeFrameHeader(true, nullptr);
}

bool registerCamera(CDXGraph* cam) {
  std::lock_guard<std::mutex> lock(g_liveMu);
  return g_live.insert(cam).second;
}

bool unregisterCamera(CDXGraph* cam) {
  std::lock_guard<std::mutex> lock(g_liveMu);
  return g_live.erase(cam) == 1;
}

bool isLiveCamera(const void* handle) {
  std::lock_guard<std::mutex> lock(g_liveMu);
  return handle && g_live.count(handle) == 1;
}

// ---------------------------------------------------------------- guide box

GuideBox ComputeGuideBox(int W, int H, int cw, int ch) {
  // Single-precision ratios (7/480, 358/640, 441/480); the products are formed in double,
  // which gives the box the system has always drawn (142..498 x 7..447 for 640 x 480).
  const float kTop = 0.014583333f;
  const float kWidth = 0.559375f;
  const float kHeight = 0.91875f;
  const int top = static_cast<int>(static_cast<double>(H) * static_cast<double>(kTop));
  const int half = static_cast<int>(0.5 * (static_cast<double>(W) * static_cast<double>(kWidth)));
  const int left = W / 2 - half;
  const int right = W / 2 + half;
  const int bottom = top + static_cast<int>(static_cast<double>(H) * static_cast<double>(kHeight));
  const float sx = W != 0 ? static_cast<float>(cw) / static_cast<float>(W) : 0.0f;
  const float sy = H != 0 ? static_cast<float>(ch) / static_cast<float>(H) : 0.0f;
  GuideBox b;
  b.yb = static_cast<int>(static_cast<double>(bottom) * static_cast<double>(sy));
  const int d = static_cast<int>(2.5 * static_cast<double>(ch - b.yb - 1));
  b.yt = d + static_cast<int>(static_cast<double>(top) * static_cast<double>(sy));
  b.xl = static_cast<int>(static_cast<double>(left) * static_cast<double>(sx));
  b.xr = static_cast<int>(static_cast<double>(right) * static_cast<double>(sx));
  return b;
}

// ---------------------------------------------------------------- frame receiver

CSampleGrabberCB::CSampleGrabberCB() {
  std::memset(&settings_, 0, sizeof settings_);
  std::memset(&delivered_, 0, sizeof delivered_);
}

CSampleGrabberCB::~CSampleGrabberCB() = default;

HRESULT CSampleGrabberCB::QueryInterface(Iid iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == Iid::IUnknown || iid == Iid::ISampleGrabberCB) {
    *out = this;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CSampleGrabberCB::SampleCB(double, const Sample&) { return 0; }

CSampleGrabberCB::Delivery CSampleGrabberCB::delivery() const {
  std::lock_guard<std::mutex> lock(settingsMu_);
  return Delivery{settings_.hwndVideo, settings_.bDrawRect, settings_.nDevIndex, settings_.pfnFrameCallback,
                  settings_.pUser};
}

CameraDevPro CSampleGrabberCB::settings() const {
  std::lock_guard<std::mutex> lock(settingsMu_);
  return settings_;
}

int32_t CSampleGrabberCB::frameWidth() const {
  std::lock_guard<std::mutex> lock(frameMu_);
  return frameWidth_;
}

int32_t CSampleGrabberCB::frameHeight() const {
  std::lock_guard<std::mutex> lock(frameMu_);
  return frameHeight_;
}

bool CSampleGrabberCB::hasBitmapHeader() const {
  std::lock_guard<std::mutex> lock(frameMu_);
  return bitmapHeader_ != nullptr;
}

HRESULT CSampleGrabberCB::BufferCB(double, const uint8_t* buffer, long length) {
  const Delivery d = delivery();
  const size_t len = buffer && length > 0 ? static_cast<size_t>(length) : 0;
  {
    std::lock_guard<std::mutex> lock(frameMu_);
    // The copy never passes the end of the frame buffer, whatever the sample's length.
    if (frameBuffer_ && len > 0) std::memcpy(frameBuffer_.get(), buffer, std::min(len, frameBytes_));
    drawLocked(d);
  }
  if (!d.callback) return 0;
  {
    std::lock_guard<std::mutex> lock(g_headerMu);
    delivered_ = len == g_visFrameHeader.biSizeImage ? g_visFrameHeader : g_nirFrameHeader;
  }
  // The callback reads biSizeImage bytes of the sample: a shorter (or empty) sample is not
  // handed on.
  if (len == 0 || len < delivered_.biSizeImage) {
    ++droppedShort_;
    return 0;
  }
  d.callback(buffer, &delivered_, formatCode_.load(), d.nDevIndex, d.user);
  return 0;
}

int CSampleGrabberCB::AllocFrameBuffer(int width, int height) {
  std::lock_guard<std::mutex> lock(frameMu_);
  frameWidth_ = width;
  frameHeight_ = height;
  frameBuffer_.reset();
  bitmapHeader_.reset();
  frameBytes_ = 0;
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (width <= 0 || rows <= 0 || width > 16384 || rows > 16384) return 0;
  frameBytes_ = static_cast<size_t>(width) * static_cast<size_t>(rows) * 4;
  frameBuffer_.reset(new (std::nothrow) uint8_t[frameBytes_]());
  if (!frameBuffer_) {
    frameBytes_ = 0;
    return 0;
  }
  bitmapHeader_.reset(new (std::nothrow) BitmapInfo());
  if (bitmapHeader_) {
    QUVO_BITMAPINFOHEADER& b = bitmapHeader_->bmiHeader;
    b.biSize = 40;
    b.biWidth = width;
    b.biHeight = height;
    b.biPlanes = 1;
    b.biBitCount = 24;
    b.biCompression = 0;  // BI_RGB
  }
  return 0;
}

void CSampleGrabberCB::drawLocked(const Delivery& d) {
  if (!isPlatformWindowValue(d.hwndVideo) || !bitmapHeader_ || !frameBuffer_) return;
  const QUVO_BITMAPINFOHEADER& bh = bitmapHeader_->bmiHeader;
  const int W = bh.biWidth;
  const bool topDown = bh.biHeight < 0;
  const int H = topDown ? -bh.biHeight : bh.biHeight;
  const size_t stride = dibStride(W, 24);
  const uint8_t* pixels = frameBuffer_.get();
  const bool drawRect = d.bDrawRect != 0;
  const PreviewPen pen = pen_;
  std::vector<int>& xMap = xMap_;
  // A stale window id draws nothing (drawOnWindow fails).
  platform::drawOnWindow(static_cast<platform::WindowId>(d.hwndVideo), [&](uint8_t* canvas, int cw, int ch) {
    // Stretch the whole frame over the whole client area, one source pixel per target
    // pixel (the colour-on-colour mode: rows and columns are dropped or repeated).
    xMap.resize(static_cast<size_t>(cw));
    for (int x = 0; x < cw; ++x) xMap[static_cast<size_t>(x)] = static_cast<int>(static_cast<int64_t>(x) * W / cw) * 3;
    for (int y = 0; y < ch; ++y) {
      const int sy = static_cast<int>(static_cast<int64_t>(y) * H / ch);
      const int row = topDown ? sy : H - 1 - sy;
      const uint8_t* src = pixels + static_cast<size_t>(row) * stride;
      uint8_t* dst = canvas + static_cast<size_t>(y) * static_cast<size_t>(cw) * 3;
      for (int x = 0; x < cw; ++x, dst += 3) {
        const uint8_t* s = src + xMap[static_cast<size_t>(x)];
        dst[0] = s[0];
        dst[1] = s[1];
        dst[2] = s[2];
      }
    }
    if (!drawRect) return;
    const GuideBox b = ComputeGuideBox(W, H, cw, ch);
    // A pen of width 2 covers the line's pixel and the one before it.
    auto fill = [&](int x0, int y0, int x1, int y1) {
      if (x0 > x1) std::swap(x0, x1);
      if (y0 > y1) std::swap(y0, y1);
      x0 = std::max(x0, 0);
      y0 = std::max(y0, 0);
      x1 = std::min(x1, cw - 1);
      y1 = std::min(y1, ch - 1);
      for (int y = y0; y <= y1; ++y) {
        uint8_t* p = canvas + (static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x0)) * 3;
        for (int x = x0; x <= x1; ++x, p += 3) {
          p[0] = pen.blue;
          p[1] = pen.green;
          p[2] = pen.red;
        }
      }
    };
    const int w = pen.width - 1;
    fill(b.xl - w, b.yt - w, b.xr, b.yt);  // (xl, yt) to (xr, yt)
    fill(b.xr - w, b.yt - w, b.xr, b.yb);  // to (xr, yb)
    fill(b.xl - w, b.yb - w, b.xr, b.yb);  // to (xl, yb)
    fill(b.xl - w, b.yt - w, b.xl, b.yb);  // back to (xl, yt)
  });
}

int CSampleGrabberCB::UpdateGrabberSettings(CameraDevPro record) {
  std::lock_guard<std::mutex> lock(settingsMu_);
  if (record.bDrawRectOnly) {
    settings_.bDrawRect = record.bDrawRect;
  } else {
    settings_ = record;
  }
  return 0;
}

// ---------------------------------------------------------------- camera object

CDXGraph::CDXGraph() { std::memset(&record, 0, sizeof record); }

CDXGraph::~CDXGraph() {
  DestroyGraph();
  std::memset(&record, 0, sizeof record);
}

HRESULT CDXGraph::CreateGraphObjects() {
  if (filterGraph || captureGraphBuilder) return S_OK;
  filterGraph = std::make_shared<FilterGraph>();
  captureGraphBuilder = std::make_shared<CaptureGraphBuilder>();
  sampleGrabberFilter = std::make_shared<SampleGrabber>();
  nullRenderer = std::make_shared<NullRenderer>();
  // The graph manager answers for media control, events, seeking and the video window.
  mediaControl = filterGraph;
  mediaEvent = filterGraph;
  videoWindow = filterGraph;
  mediaSeeking = filterGraph;
  if (mediaSeeking) mediaSeeking->setTimeFormat(FilterGraph::TimeFormat::Frame);
  if (!sampleGrabberFilter) return -1;
  sampleGrabber = sampleGrabberFilter;
  return S_OK;
}

HRESULT CDXGraph::AddAndConnectSource() {
  HRESULT hr = filterGraph->addFilter(captureFilter, "Video Capture");
  if (failed(hr)) {
    captureFilter.reset();
    return hr;
  }
  hr = filterGraph->addFilter(sampleGrabberFilter, "Sample Grabber");
  if (failed(hr)) return hr;
  hr = filterGraph->addFilter(nullRenderer, "Null Render Filter");
  if (failed(hr)) return hr;
  MediaType mt;
  mt.majortype = MajorType::Video;
  mt.subtype = SubType::RGB24;
  hr = sampleGrabber->SetMediaType(mt);
  if (failed(hr)) return hr;
  hr = ConnectFilters(filterGraph.get(), captureFilter.get(), sampleGrabberFilter.get());
  if (failed(hr)) {
    mt.subtype = SubType::UYVY;
    sampleGrabber->SetMediaType(mt);
    hr = ConnectFilters(filterGraph.get(), captureFilter.get(), sampleGrabberFilter.get());
    if (failed(hr)) return hr;
    grabber.setFormatCode(QUVO_FORMAT_UYVY);
  } else {
    grabber.setFormatCode(QUVO_FORMAT_RGB24);
  }
  return S_OK;
}

HRESULT CDXGraph::InitCaptureDevice() {
  if (built) return S_OK;
  HRESULT hr = CreateGraphObjects();
  if (failed(hr)) return hr;
  hr = captureGraphBuilder->SetFiltergraph(filterGraph);
  if (failed(hr)) return hr;
  if (!captureFilter) {
    hr = FindCaptureDevice(&captureFilter, &record, this, record.nDevIndex, false);
    if (failed(hr)) return hr;
    if (!captureFilter) return E_FAIL;
  }
  hr = AddAndConnectSource();
  if (failed(hr)) return hr;
  int changed = 0;
  hr = ApplyStreamFormat(&changed);
  if (failed(hr)) return hr;
  if (changed) {
    hr = AddAndConnectSource();
    if (failed(hr)) return hr;
  }
  hr = ConnectFilters(filterGraph.get(), sampleGrabberFilter.get(), nullRenderer.get());
  if (failed(hr)) return hr;
  hr = FollowConnectedFormat();
  if (failed(hr)) return hr;
  hr = sampleGrabber->SetOneShot(false);
  if (failed(hr)) return hr;
  hr = sampleGrabber->SetCallback(&grabber, 1);
  if (failed(hr)) return hr;
  built = 1;
  return S_OK;
}

HRESULT CDXGraph::FollowConnectedFormat() {
  MediaType mt;
  HRESULT hr = sampleGrabber->GetConnectedMediaType(&mt);
  if (failed(hr)) return hr;
  const bool nir = record.bNirCamera != 0;
  if (!mt.hasVideoInfo()) {
    FreeMediaType(mt);
    writeFrameHeader(nir, nullptr);
    return VFW_E_INVALIDMEDIATYPE;
  }
  const QUVO_BITMAPINFOHEADER h = toQuvo(mt.bmi());
  writeFrameHeader(nir, &h);
  grabber.AllocFrameBuffer(h.biWidth, h.biHeight);
  FreeMediaType(mt);
  return S_OK;
}

HRESULT CDXGraph::FindStreamConfigInterface() {
  if (captureGraphBuilder && !streamConfig) {
    HRESULT hr = captureGraphBuilder->FindStreamConfig(MajorType::Interleaved, captureFilter, &streamConfig);
    if (failed(hr)) hr = captureGraphBuilder->FindStreamConfig(MajorType::Video, captureFilter, &streamConfig);
    if (failed(hr)) return hr;
  }
  return S_OK;
}

namespace {

// Sets the requested size into the format's bitmap header.
void applyRequestedSize(MediaType& mt, int32_t nWidth, int32_t nHeight) {
  BitmapInfoHeader& b = mt.bmi();
  b.biWidth = nWidth;
  b.biHeight = nHeight;
  const int64_t rowBytes = ((static_cast<int64_t>(b.biBitCount) * nWidth + 31) / 32) * 4;
  int64_t size = rowBytes * nHeight;
  if (size < 0) size = -size;
  b.biSizeImage = static_cast<uint32_t>(size);
}

}  // namespace

HRESULT CDXGraph::ApplyStreamFormat(int* changed) {
  HRESULT hr = FindStreamConfigInterface();
  if (failed(hr)) return hr;
  if (!streamConfig) return -1;
  MediaType mt;
  hr = streamConfig->GetFormat(&mt);
  if (failed(hr)) return hr;
  if (!mt.hasVideoInfo()) {
    FreeMediaType(mt);
    return -1;
  }
  if (record.nWidth > 0 && record.nHeight > 0) {
    if (mt.bmi().biWidth == record.nWidth || mt.bmi().biHeight == record.nHeight) {
      // A format that already has the requested width or height is kept as it is.
      if (changed) *changed = 0;
      FreeMediaType(mt);
      return S_OK;
    }
    applyRequestedSize(mt, record.nWidth, record.nHeight);
  }
  if (record.nFrameInterval > 0) mt.format.AvgTimePerFrame = record.nFrameInterval;
  const bool wasRunning = IsRunning();
  if (wasRunning) mediaControl->stop();
  RemoveDownstream(captureFilter.get());
  // The filters behind the capture filter are out of the graph now, so the build adds
  // and connects them again (also when only the frame interval was applied).
  if (changed) *changed = 1;
  hr = streamConfig->SetFormat(mt);
  if (wasRunning) mediaControl->run();
  FreeMediaType(mt);
  return failed(hr) ? hr : S_OK;
}

HRESULT CDXGraph::SetCameraProperty(const CameraDevPro* rec) {
  if (!rec) return -1;
  if (rec->bDrawRectOnly) {
    grabber.UpdateGrabberSettings(*rec);
    return S_OK;
  }
  CameraDevPro incoming = *rec;
  if (record.bFound) {
    // Keep the identity that the build found; the caller's record may not carry it.
    std::copy(std::begin(record.szDevicePath), std::end(record.szDevicePath), std::begin(incoming.szDevicePath));
    std::copy(std::begin(record.szFriendlyName), std::end(record.szFriendlyName), std::begin(incoming.szFriendlyName));
    incoming.nRunFailed = record.nRunFailed;
    incoming.bFound = record.bFound;
    incoming.nVid = record.nVid;
    incoming.nPid = record.nPid;
    incoming.bVisCamera = record.bVisCamera;
    incoming.bNirCamera = record.bNirCamera;
  }
  record = incoming;
  grabber.UpdateGrabberSettings(incoming);
  HRESULT hr = FindStreamConfigInterface();
  if (failed(hr)) return hr;
  if (!streamConfig) return S_OK;
  MediaType mt;
  hr = streamConfig->GetFormat(&mt);
  if (failed(hr) || !mt.hasVideoInfo()) return E_FAIL;
  if (record.nWidth > 0 && record.nHeight > 0) applyRequestedSize(mt, record.nWidth, record.nHeight);
  if (record.nFrameInterval > 0) mt.format.AvgTimePerFrame = record.nFrameInterval;
  if (IsRunning()) mediaControl->stop();
  hr = streamConfig->SetFormat(mt);
  // A built camera's callback header and preview buffer follow the format now connected,
  // before the first frame of it arrives.
  if (succeeded(hr) && built) FollowConnectedFormat();
  Run();
  if (failed(hr)) return hr;
  FreeMediaType(mt);
  return S_OK;
}

bool CDXGraph::Run() {
  if (!filterGraph || !mediaControl) return false;
  GraphState s;
  if (succeeded(mediaControl->getState(10, &s)) && s == GraphState::Running) return true;
  if (succeeded(mediaControl->run())) return true;
  record.nRunFailed = 1;
  return false;
}

bool CDXGraph::Stop() {
  if (!filterGraph || !mediaControl || g_refuseStops.load()) return false;
  GraphState s;
  if (succeeded(mediaControl->getState(10, &s)) && s == GraphState::Stopped) return true;
  return succeeded(mediaControl->stop());
}

bool CDXGraph::IsRunning() {
  if (!filterGraph || !mediaControl) return false;
  GraphState s;
  return succeeded(mediaControl->getState(10, &s)) && s == GraphState::Running;
}

void CDXGraph::DestroyGraph() {
  // Stop first: the streaming thread is joined, so no frame reaches the receiver after this.
  if (mediaControl) mediaControl->stop();
  mediaControl.reset();
  mediaEvent.reset();
  mediaSeeking.reset();
  if (videoWindow) {
    videoWindow->putVisible(false);
    videoWindow->putMessageDrain(0);
    videoWindow->putOwner(0);
    videoWindow.reset();
  }
  if (sampleGrabber) sampleGrabber->SetCallback(nullptr, 1);
  captureFilter.reset();
  sampleGrabberFilter.reset();
  sampleGrabber.reset();
  nullRenderer.reset();
  videoProcAmp.reset();
  cameraControl.reset();
  streamConfig.reset();
  filterGraph.reset();
  captureGraphBuilder.reset();
}

void CDXGraph::RemoveDownstream(Filter* filter) {
  if (!filter || !filterGraph) return;
  for (const auto& pinPtr : filter->pins()) {
    Pin* pin = pinPtr.get();
    Pin* peer = nullptr;
    if (failed(pin->connectedTo(&peer)) || !peer) continue;
    Filter* peerFilter = peer->filter();
    if (!peerFilter) break;  // the peer's information cannot be read
    if (peer->direction() == PinDirection::Input) {
      RemoveDownstream(peerFilter);
      filterGraph->disconnect(peer);
      filterGraph->disconnect(pin);
      filterGraph->removeFilter(peerFilter);
    }
  }
}

HRESULT CDXGraph::GetUnconnectedPin(Filter* filter, PinDirection dir, Pin** pin) {
  if (!filter || !pin) return E_POINTER;
  *pin = nullptr;
  for (const auto& p : filter->pins()) {
    Pin* peer = nullptr;
    if (p->direction() == dir && failed(p->connectedTo(&peer))) {
      *pin = p.get();
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT CDXGraph::ConnectFilters(FilterGraph* g, Filter* from, Filter* to) {
  if (!g) return E_POINTER;
  Pin* out = nullptr;
  HRESULT hr = GetUnconnectedPin(from, PinDirection::Output, &out);
  if (failed(hr)) return hr;
  Pin* in = nullptr;
  hr = GetUnconnectedPin(to, PinDirection::Input, &in);
  if (failed(hr)) return hr;
  return g->connect(out, in);
}

void CDXGraph::FreeMediaType(MediaType& mt) { graph::freeMediaType(mt); }

HRESULT CDXGraph::SetNotifyWindow() {
  if (!mediaEvent || record.hwndNotify == 0) return E_FAIL;
  return mediaEvent->setNotifyWindow(record.hwndNotify, WM_GRAPH_NOTIFY, 0);
}

HRESULT CDXGraph::PropertyInterfaceFor(int id, PropertyInterfacePtr** iface, int* prop) {
  if (!captureFilter || !captureGraphBuilder) return E_FAIL;
  // Ids 0..9: video processing amplifier; 10..16: camera control; anything else fails.
  if (id < 0 || id > 16) return E_FAIL;
  const bool amp = id <= 9;
  PropertyInterfacePtr& slot = amp ? videoProcAmp : cameraControl;
  if (!slot) {
    HRESULT hr = captureGraphBuilder->FindPropertyInterface(
        MajorType::Video, captureFilter, amp ? PropertyGroup::VideoProcAmp : PropertyGroup::CameraControl, &slot);
    if (failed(hr)) return hr;
  }
  *iface = &slot;
  *prop = amp ? id : id - 10;
  return S_OK;
}

HRESULT CDXGraph::SetVideoProperty(int id, int value) {
  PropertyInterfacePtr* iface = nullptr;
  int prop = 0;
  HRESULT hr = PropertyInterfaceFor(id, &iface, &prop);
  if (failed(hr)) return hr;
  int32_t current = 0, flags = 0;
  hr = (*iface)->Get(prop, &current, &flags);
  if (failed(hr)) return hr;
  // The same flags again: a property in automatic mode stays automatic.
  return (*iface)->Set(prop, value, flags);
}

HRESULT CDXGraph::GetVideoProperty(int id, int* value) {
  if (!value) return E_POINTER;
  PropertyInterfacePtr* iface = nullptr;
  int prop = 0;
  HRESULT hr = PropertyInterfaceFor(id, &iface, &prop);
  if (failed(hr)) return hr;
  int32_t v = 0, flags = 0;
  hr = (*iface)->Get(prop, &v, &flags);
  if (failed(hr)) return hr;
  *value = v;
  return S_OK;
}

HRESULT CDXGraph::GetVideoPropertyRange(int id, int* minimum, int* maximum, int* step, int* def, int* flags) {
  if (!minimum || !maximum || !step || !def || !flags) return E_POINTER;
  PropertyInterfacePtr* iface = nullptr;
  int prop = 0;
  HRESULT hr = PropertyInterfaceFor(id, &iface, &prop);
  if (failed(hr)) return hr;
  int32_t mn, mx, st, df, fl;
  hr = (*iface)->GetRange(prop, &mn, &mx, &st, &df, &fl);
  if (failed(hr)) return hr;
  *minimum = mn;
  *maximum = mx;
  *step = st;
  *def = df;
  *flags = fl;
  return S_OK;
}

HRESULT CDXGraph::ShowVideoProDlg() {
  if (record.hwndVideo == 0 || !captureFilter) return E_FAIL;
  if (!captureFilter->hasPropertyPages()) return S_OK;
  testing::PropertyFrameHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_pageMu);
    handler = g_pageHandler;
  }
  // Modal: returns when the dialog is closed.
  if (!handler) return S_OK;
  const int r = handler(record.hwndVideo, captureFilter->deviceName());
  return r < 0 ? static_cast<HRESULT>(r) : S_OK;
}

int CDXGraph::HandleEvent() {
  if (!mediaEvent) return QUVO_EVENT_NONE;
  for (;;) {
    int32_t code = 0;
    intptr_t p1 = 0, p2 = 0;
    if (failed(mediaEvent->getEvent(&code, &p1, &p2, 0))) return QUVO_EVENT_NONE;
    mediaEvent->freeEventParams(code, p1, p2);
    if (code == EC_DEVICE_LOST) {
      if (p2 == 0) return QUVO_EVENT_DEVICE_LOST;
      if (p2 == 1) return QUVO_EVENT_DEVICE_BACK;
    }
  }
}

namespace testing {

void setPropertyFrameHandler(PropertyFrameHandler handler) {
  std::lock_guard<std::mutex> lock(g_pageMu);
  g_pageHandler = std::move(handler);
}

void refuseStops(bool on) { g_refuseStops = on; }

uint64_t droppedShortFrames(void* cameraHandle) {
  if (!isLiveCamera(cameraHandle)) return 0;
  return static_cast<CDXGraph*>(cameraHandle)->grabber.droppedShortFrames();
}

}  // namespace testing

}  // namespace lenslink
