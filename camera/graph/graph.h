#pragma once
// A small capture graph: filters with input and output pins, connected in a chain, run and
// stopped together, with a push model for samples (a source's streaming thread delivers each
// sample through the chain), an event queue that can post a message to a notify window,
// and intelligent connect that inserts a colour converter when two pins do not agree.
//
// Topology (connect, disconnect, add, remove, set format) changes only while the graph is
// stopped; the streaming thread therefore walks the chain without locks. Stopping a graph
// joins its streaming threads: no sample is delivered after stop returns.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/types.h"

namespace lenslink::graph {

class Filter;
class FilterGraph;

enum class PinDirection { Input, Output };
enum class GraphState { Stopped, Paused, Running };

class Pin {
 public:
  Pin(Filter* owner, PinDirection dir, std::string name, bool capture = false);
  Filter* filter() const { return owner_; }
  PinDirection direction() const { return dir_; }
  const std::string& name() const { return name_; }
  bool isCapturePin() const { return capture_; }
  // The connected peer, or VFW_E_NOT_CONNECTED.
  HRESULT connectedTo(Pin** peer) const;
  Pin* peer() const { return peer_; }
  const MediaType& connectionType() const { return type_; }

 private:
  friend class FilterGraph;
  friend class Filter;
  Filter* owner_;
  PinDirection dir_;
  std::string name_;
  bool capture_;
  Pin* peer_ = nullptr;
  MediaType type_;
};

class Filter {
 public:
  explicit Filter(std::string kind);
  virtual ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }
  FilterGraph* graph() const { return graph_; }
  const std::vector<std::unique_ptr<Pin>>& pins() const { return pins_; }
  virtual bool isSource() const { return false; }

  // Types an output pin offers for a connection, in order of preference.
  virtual std::vector<MediaType> offeredTypes(const Pin& out) const;
  // S_OK when an input pin accepts the type.
  virtual HRESULT checkInput(const Pin& in, const MediaType& mt) const;
  // The connection of `pin` now carries `mt` (after connect or a format change upstream);
  // filters whose output follows their input renegotiate downstream. Fails when refused.
  virtual HRESULT setConnectionType(Pin& pin, const MediaType& mt);
  virtual void breakConnect(Pin& pin);

  virtual HRESULT run() { return S_OK; }
  virtual void stop() {}
  // A sample arriving at an input pin, on the streaming thread.
  virtual void receive(Pin& in, const Sample& s);

 protected:
  Pin* addPin(PinDirection dir, const std::string& name, bool capture = false);
  // Hands a sample to the filter behind an output pin.
  static void deliver(Pin& out, const Sample& s);
  // Queues a graph event (any thread); nothing when not in a graph.
  void notifyEvent(int32_t code, intptr_t p1, intptr_t p2);

 private:
  friend class FilterGraph;
  void setGraph(FilterGraph* g);
  std::string kind_;
  std::string name_;
  mutable std::mutex graphMu_;  // guards graph_ against event posts from other threads
  FilterGraph* graph_ = nullptr;
  std::vector<std::unique_ptr<Pin>> pins_;
};

using FilterPtr = std::shared_ptr<Filter>;

// Posts a message to a notify window; the default posts to platform windows.
using NotifyPoster = std::function<bool(uintptr_t hwnd, uint32_t msg, uint64_t wParam, int64_t lParam)>;

struct GraphEvent {
  int32_t code = 0;
  intptr_t p1 = 0;
  intptr_t p2 = 0;
};

// The filter graph manager: graph builder, media control, media event, media seeking and
// the (unused) video window in one object.
class FilterGraph {
 public:
  FilterGraph();
  virtual ~FilterGraph();
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  // Graph builder.
  HRESULT addFilter(const FilterPtr& filter, const std::string& name);
  HRESULT removeFilter(Filter* filter);
  bool contains(const Filter* filter) const;
  std::vector<FilterPtr> filters() const;
  Filter* findFilterByName(const std::string& name) const;
  // Intelligent connect: directly, else through an inserted colour converter.
  HRESULT connect(Pin* out, Pin* in);
  // Direct connection only; `mt` null tries every type the output pin offers.
  HRESULT connectDirect(Pin* out, Pin* in, const MediaType* mt = nullptr);
  HRESULT disconnect(Pin* pin);

  // Media control.
  HRESULT run();
  HRESULT stop();
  HRESULT getState(int32_t timeoutMs, GraphState* state) const;
  bool isRunning() const { return state_.load() == GraphState::Running; }

  // Media event.
  HRESULT getEvent(int32_t* code, intptr_t* p1, intptr_t* p2, int32_t timeoutMs);
  HRESULT freeEventParams(int32_t code, intptr_t p1, intptr_t p2);
  HRESULT setNotifyWindow(uintptr_t hwnd, uint32_t msg, int64_t instance);
  // Virtual so that a filter made by the virtual-camera library, which carries its own copy
  // of this layer's code, queues into the graph's own copy (its waiters and notify poster).
  virtual void queueEvent(int32_t code, intptr_t p1, intptr_t p2);
  size_t queuedEvents() const;
  static void setNotifyPoster(NotifyPoster poster);  // tests; empty restores the default

  // Media seeking: only the time format is kept.
  enum class TimeFormat { MediaTime, Frame };
  HRESULT setTimeFormat(TimeFormat f);
  TimeFormat timeFormat() const { return timeFormat_; }

  // Video window (nothing is rendered by the graph; kept for tear-down).
  HRESULT putVisible(bool visible);
  HRESULT putMessageDrain(uintptr_t hwnd);
  HRESULT putOwner(uintptr_t hwnd);

 private:
  std::vector<FilterPtr> filters_;
  std::atomic<GraphState> state_{GraphState::Stopped};
  mutable std::mutex eventMu_;
  std::deque<GraphEvent> events_;
  uintptr_t notifyHwnd_ = 0;
  uint32_t notifyMsg_ = 0;
  int64_t notifyInstance_ = 0;
  TimeFormat timeFormat_ = TimeFormat::MediaTime;
  bool visible_ = false;
  uintptr_t drain_ = 0;
  uintptr_t owner_ = 0;
};

// Callback interface of the sample grabber.
class SampleGrabberCB {
 public:
  virtual ~SampleGrabberCB() = default;
  virtual HRESULT SampleCB(double sampleTime, const Sample& sample) = 0;
  virtual HRESULT BufferCB(double sampleTime, const uint8_t* buffer, long length) = 0;
};

// Passes samples through and shows each to a callback.
class SampleGrabber : public Filter {
 public:
  SampleGrabber();
  // The type that the input must match: major type and, when set, subtype and format type.
  HRESULT SetMediaType(const MediaType& mt);
  HRESULT GetConnectedMediaType(MediaType* mt) const;
  HRESULT SetOneShot(bool oneShot);
  // which: 0 SampleCB, 1 BufferCB.
  HRESULT SetCallback(SampleGrabberCB* cb, int which);

  std::vector<MediaType> offeredTypes(const Pin& out) const override;
  HRESULT checkInput(const Pin& in, const MediaType& mt) const override;
  HRESULT setConnectionType(Pin& pin, const MediaType& mt) override;
  HRESULT run() override;
  void receive(Pin& in, const Sample& s) override;

 private:
  Pin* in_;
  Pin* out_;
  MediaType required_;
  std::atomic<bool> oneShot_{false};
  std::atomic<bool> done_{false};
  std::atomic<SampleGrabberCB*> cb_{nullptr};
  std::atomic<int> which_{0};
};

// Accepts every type and drops the samples.
class NullRenderer : public Filter {
 public:
  NullRenderer();
  HRESULT checkInput(const Pin& in, const MediaType& mt) const override;
  void receive(Pin&, const Sample&) override {}
};

// Decodes packed YUYV (4:2:2) or MJPEG into bottom-up 24-bit BGR of the same size. Inserted
// by intelligent connect; frames that fail to decode or do not match the size are dropped.
class ColourConverter : public Filter {
 public:
  ColourConverter();
  std::vector<MediaType> offeredTypes(const Pin& out) const override;
  HRESULT checkInput(const Pin& in, const MediaType& mt) const override;
  HRESULT setConnectionType(Pin& pin, const MediaType& mt) override;
  void receive(Pin& in, const Sample& s) override;
  uint64_t droppedFrames() const { return dropped_.load(); }

 private:
  MediaType outputFor(const MediaType& in) const;
  Pin* in_;
  Pin* out_;
  std::vector<uint8_t> frame_;
  std::atomic<uint64_t> dropped_{0};
};

// Pixel conversions used by the converter and the virtual camera.
void yuy2ToBgrBottomUp(const uint8_t* src, int width, int height, uint8_t* dst, size_t dstStride);
void uyvyToBgrBottomUp(const uint8_t* src, int width, int height, uint8_t* dst, size_t dstStride);
// Top-down packed BGR (stride width*3) to the packed 4:2:2 formats.
void bgrToYuy2(const uint8_t* bgr, int width, int height, uint8_t* dst);
void bgrToUyvy(const uint8_t* bgr, int width, int height, uint8_t* dst);
// Decodes a JPEG into bottom-up BGR with the given stride; false when it fails or the
// size differs.
bool decodeJpegBottomUp(const uint8_t* data, size_t length, int width, int height, uint8_t* dst, size_t dstStride);

}  // namespace lenslink::graph
