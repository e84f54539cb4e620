#include "graph/source.h"

namespace lenslink::graph {

CaptureSource::CaptureSource(std::string kind) : Filter(std::move(kind)) {
  pin_ = addPin(PinDirection::Output, "Capture", true);
}

CaptureSource::~CaptureSource() = default;

HRESULT CaptureSource::GetFormat(MediaType* out) const {
  if (!out) return E_POINTER;
  if (pin_->peer()) {
    *out = pin_->connectionType();
  } else if (hasFixed_) {
    *out = fixed_;
  } else {
    *out = currentDeviceFormat();
  }
  return S_OK;
}

namespace {

bool sameFrameShape(const MediaType& a, const MediaType& b) {
  return a.subtype == b.subtype && a.bmi().biWidth == b.bmi().biWidth && a.bmi().biHeight == b.bmi().biHeight;
}

}  // namespace

HRESULT CaptureSource::SetFormat(const MediaType& mt) {
  if (streaming_) return VFW_E_NOT_STOPPED;
  if (!mt.hasVideoInfo() || mt.majortype != MajorType::Video) return VFW_E_INVALIDMEDIATYPE;
  // The device decides which sizes exist; a format it does not offer is refused.
  MediaType chosen;
  bool found = false;
  for (const MediaType& f : deviceFormats()) {
    if (sameFrameShape(f, mt)) {
      chosen = f;
      found = true;
      break;
    }
  }
  if (!found) return VFW_E_INVALIDMEDIATYPE;
  if (mt.format.AvgTimePerFrame > 0) chosen.format.AvgTimePerFrame = mt.format.AvgTimePerFrame;
  if (Pin* peer = pin_->peer()) {
    // Connected: the downstream filters must take the new format (a reconnection).
    HRESULT hr = peer->filter()->checkInput(*peer, chosen);
    if (failed(hr)) return hr;
  }
  HRESULT hr = applyDeviceFormat(chosen);
  if (failed(hr)) return hr;
  fixed_ = chosen;
  hasFixed_ = true;
  if (Pin* peer = pin_->peer()) {
    Filter::setConnectionType(*pin_, chosen);
    hr = peer->filter()->setConnectionType(*peer, chosen);
    if (failed(hr)) return hr;
  }
  return S_OK;
}

std::vector<MediaType> CaptureSource::offeredTypes(const Pin&) const {
  if (hasFixed_) return {fixed_};
  std::vector<MediaType> types;
  types.push_back(currentDeviceFormat());
  for (const MediaType& f : deviceFormats()) {
    if (!sameFrameShape(f, types.front())) types.push_back(f);
  }
  return types;
}

HRESULT CaptureSource::run() {
  if (streaming_) return S_OK;
  MediaType mt;
  GetFormat(&mt);
  HRESULT hr = startStreaming(mt);
  if (succeeded(hr)) streaming_ = true;
  return hr;
}

void CaptureSource::stop() {
  if (!streaming_) return;
  stopStreaming();
  streaming_ = false;
}

void CaptureSource::pushFrame(const uint8_t* data, size_t length, int64_t time) {
  Sample s;
  s.data = data;
  s.length = length;
  s.time = time;
  deliver(*pin_, s);
}

void CaptureSource::signalDeviceLost(bool back) { notifyEvent(EC_DEVICE_LOST, 0, back ? 1 : 0); }

// ---------------------------------------------------------------- property interfaces

HRESULT PropertyInterface::GetRange(int32_t prop, int32_t* min, int32_t* max, int32_t* step, int32_t* def,
                                    int32_t* caps) {
  if (!min || !max || !step || !def || !caps) return E_POINTER;
  PropertyRange r;
  HRESULT hr = source_->getPropertyRange(group_, prop, &r);
  if (failed(hr)) return hr;
  *min = r.minimum;
  *max = r.maximum;
  *step = r.step;
  *def = r.defaultValue;
  *caps = r.capsFlags;
  return S_OK;
}

HRESULT PropertyInterface::Get(int32_t prop, int32_t* value, int32_t* flags) {
  if (!value || !flags) return E_POINTER;
  return source_->getProperty(group_, prop, value, flags);
}

HRESULT PropertyInterface::Set(int32_t prop, int32_t value, int32_t flags) {
  return source_->setProperty(group_, prop, value, flags);
}

// ---------------------------------------------------------------- capture graph builder

HRESULT CaptureGraphBuilder::SetFiltergraph(const std::shared_ptr<FilterGraph>& graph) {
  if (!graph) return E_POINTER;
  graph_ = graph;
  return S_OK;
}

HRESULT CaptureGraphBuilder::FindStreamConfig(MajorType major, const FilterPtr& filter, CaptureSourcePtr* out) const {
  if (!out) return E_POINTER;
  auto source = std::dynamic_pointer_cast<CaptureSource>(filter);
  // Our devices are video only: no capture pin carries interleaved audio and video.
  if (!source || major != MajorType::Video) return E_NOINTERFACE;
  *out = source;
  return S_OK;
}

HRESULT CaptureGraphBuilder::FindPropertyInterface(MajorType major, const FilterPtr& filter, PropertyGroup g,
                                                   PropertyInterfacePtr* out) const {
  if (!out) return E_POINTER;
  auto source = std::dynamic_pointer_cast<CaptureSource>(filter);
  if (!source || major != MajorType::Video || !source->supportsGroup(g)) return E_NOINTERFACE;
  *out = std::make_shared<PropertyInterface>(source, g);
  return S_OK;
}

}  // namespace lenslink::graph
