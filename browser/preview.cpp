#include "preview.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstring>

#include "protocol.h"

namespace sentrova::browser {

PreviewStreamer::PreviewStreamer(platform::WindowId window, PreviewSink sink, int pollMs, int jpegQuality)
    : window_(window), sink_(std::move(sink)), pollMs_(pollMs < 1 ? 1 : pollMs), quality_(jpegQuality) {}

PreviewStreamer::~PreviewStreamer() { Stop(); }

void PreviewStreamer::Start() {
  if (run_.exchange(true)) return;
  thread_ = std::thread([this] {
    while (run_.load()) {
      PollOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_));
    }
  });
}

void PreviewStreamer::Stop() {
  run_.store(false);
  if (thread_.joinable()) thread_.join();
}

bool PreviewStreamer::PollOnce() {
  const uint64_t session = sink_.activeSession ? sink_.activeSession() : 0;
  if (session == 0) {
    lastSession_ = 0;
    return false;
  }
  int w = 0, h = 0;
  if (!platform::readWindowCanvas(window_, canvas_, w, h) || w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF ||
      canvas_.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 3)
    return false;
  const bool changed = session != lastSession_ || w != lastWidth_ || h != lastHeight_ ||
                       canvas_.size() != last_.size() || std::memcmp(canvas_.data(), last_.data(), canvas_.size()) != 0;
  if (!changed) return false;
  std::vector<uint8_t> jpeg;
  const cv::Mat picture(h, w, CV_8UC3, canvas_.data());  // BGR, top-down rows
  if (!cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality_})) return false;
  auto frame = std::make_shared<const std::vector<uint8_t>>(FrameMessage(++number_, w, h, jpeg));
  if (!sink_.send || !sink_.send(session, std::move(frame))) return false;
  last_.swap(canvas_);
  lastWidth_ = w;
  lastHeight_ = h;
  lastSession_ = session;
  sent_.fetch_add(1);
  return true;
}

}  // namespace sentrova::browser
