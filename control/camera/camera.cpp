#include "camera.h"

#include <cstring>
#include <memory>

#include "../SentrovaCtrl.h"
#include "../log.h"
#include "platform/clock.h"

namespace sentrova {

bool ResizeBgrBilinear(uint8_t* dst, int dh, int sh, const uint8_t* src, int sw, int dw) {
  if (!dst || !src || dw <= 0 || dh <= 0 || sw < 2 || sh < 2) return false;
  const int xStep = (sw * 256) / dw;
  const int yStep = (sh * 256) / dh;
  for (int i = 0; i < dh; ++i) {
    const int y = i * yStep;
    const int fy = y % 256;
    const int sy = std::min(y / 256, sh - 2);
    const uint8_t* row0 = src + static_cast<size_t>(sy) * sw * 3;
    const uint8_t* row1 = row0 + static_cast<size_t>(sw) * 3;
    uint8_t* out = dst + static_cast<size_t>(i) * dw * 3;
    for (int j = 0; j < dw; ++j) {
      const int x = j * xStep;
      const int fx = x % 256;
      const int sx = std::min(x / 256, sw - 2);
      const int w00 = ((256 - fy) * (256 - fx)) >> 8;
      const int w01 = ((256 - fy) * fx) >> 8;
      const int w10 = (fy * (256 - fx)) >> 8;
      const int w11 = (fy * fx) >> 8;
      for (int c = 0; c < 3; ++c) {
        int v = (w00 * row0[sx * 3 + c] + w01 * row0[(sx + 1) * 3 + c] + w10 * row1[sx * 3 + c] +
                 w11 * row1[(sx + 1) * 3 + c]) >>
                8;
        out[j * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return true;
}

Camera::Camera() : frame_(kBufferHeight, kBufferWidth, CV_8UC3, cv::Scalar(0, 0, 0)) {
  int n = QUVO_EnumSysCameraDev();
  m_nCameraCount = n > 0 ? n : 0;
}

Camera::~Camera() {
  if (handle_) {
    // Released even when the close is refused: releasing the camera object stops its graph
    // and joins the streaming thread, so no callback reaches this object once it is gone.
    QUVO_CloseCamerDev(handle_);
    QUVO_ReleaseCameraObj(&handle_);
  }
}

int32_t VISCamera::FindCameraIndex() {
  for (int32_t i = 0; i < m_nCameraCount; ++i) {
    CameraDevPro rec;
    std::memset(&rec, 0, sizeof rec);
    if (QUVO_GetSpecialCamPro(i, &rec) != 0) break;
    if (rec.bVisCamera) return i;
  }
  // No camera says it is the visible one: the first device is taken.
  return m_nCameraCount > 0 ? 0 : -1;
}

int32_t NIRCamera::FindCameraIndex() {
  for (int32_t i = 0; i < m_nCameraCount; ++i) {
    CameraDevPro rec;
    std::memset(&rec, 0, sizeof rec);
    if (QUVO_GetSpecialCamPro(i, &rec) != 0) return -1;
    if (rec.bNirCamera) return i;
  }
  return -1;
}

int32_t Camera::OpenCameraDevice(platform::WindowId notifyWindow, platform::WindowId videoWindow) {
  if (m_nCameraCount <= 0) {
    int n = QUVO_EnumSysCameraDev();
    m_nCameraCount = n > 0 ? n : 0;
    deviceIndex_ = FindCameraIndex();
  }
  LogLine("m_nCameraCount = %d ", m_nCameraCount);
  if (deviceIndex_ == -1) return -1;
  if (opened_) return 0;
  handle_ = QUVO_CreateCameraObj();
  if (!handle_) return 5;
  auto rec = std::make_unique<CameraDevPro>();
  std::memset(rec.get(), 0, sizeof(CameraDevPro));
  rec->pfnFrameCallback = &Camera::OnCameraFrame;
  if (videoWindow) {
    rec->hwndVideo = videoWindow;
    rec->bDrawRect = GuideBoxFlag();
  }
  // Graph events (a lost device above all) reach the notify window whether or not a video
  // window shows the preview: without them an unplugged camera would stay "open" and a
  // request would wait on it until its time ran out.
  rec->hwndNotify = notifyWindow;
  rec->nDevIndex = deviceIndex_;
  rec->nWidth = captureWidth_;
  rec->nHeight = captureHeight_;
  rec->nFrameInterval = 666666;
  rec->pUser = this;
  rec->bDrawRectOnly = 0;
  if (QUVO_SetCameraDevPro(handle_, rec.get()) == -1) {
    QUVO_ReleaseCameraObj(&handle_);
    handle_ = nullptr;
    return 6;
  }
  if (QUVO_OpenCamerDev(handle_) == -1) {
    QUVO_ReleaseCameraObj(&handle_);
    handle_ = nullptr;
    return 7;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = true;
  return 0;
}

int32_t Camera::CloseCameraDevice() {
  if (handle_) {
    // Closing stops the graph and joins its streaming thread: no callback after this.
    if (QUVO_CloseCamerDev(handle_) == -1) return 1;
    QUVO_ReleaseCameraObj(&handle_);
  }
  handle_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = false;
  // A closed camera shows nothing: the last frame is not handed out again, neither to a
  // snapshot nor after a reopen that has delivered nothing new.
  std::memset(frame_.data, 0, kBufferBytes);
  storedLength_ = 0;
  frameArrived_.notify_all();  // a worker waiting for a frame goes on at once
  return 0;
}

void Camera::OnCameraFrame(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* header, int32_t, int32_t,
                           void* user) {
  if (user && header && sample) static_cast<Camera*>(user)->StoreCameraFrame(header, sample);
}

void Camera::StoreCameraFrame(const QUVO_BITMAPINFOHEADER* header, const uint8_t* sample) {
  const int w = header->biWidth;
  const int h = header->biHeight < 0 ? -header->biHeight : header->biHeight;
  std::lock_guard<std::mutex> lock(mutex_);
  if (w == captureWidth_ && h == captureHeight_) {
    // The usual case: the frame as it came, never more than the buffer holds.
    size_t n = std::min<size_t>(header->biSizeImage, kBufferBytes);
    std::memcpy(frame_.data, sample, n);
    storedLength_ = n;
    ++sequence_;
    frameArrived_.notify_all();
    return;
  }
  // Another size: scale it, when the sample really holds a packed 24-bit frame of it.
  if (header->biBitCount != 24 || w < 2 || h < 2 || w > 8192 || h > 8192) return;
  const size_t rowBytes = static_cast<size_t>(w) * 3;
  if (rowBytes % 4 != 0 || header->biSizeImage < rowBytes * static_cast<size_t>(h)) return;
  ResizeBgrBilinear(frame_.data, kBufferHeight, h, sample, w, kBufferWidth);
  storedLength_ = kBufferBytes;
  ++sequence_;
  frameArrived_.notify_all();
}

cv::Mat Camera::GetFrameSnapshot(int32_t* frameCounter, uint64_t* sequence) {
  cv::Mat snap(kBufferHeight, kBufferWidth, CV_8UC3, cv::Scalar(0, 0, 0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (sequence) *sequence = storedLength_ ? sequence_ : 0;
  std::memcpy(snap.data, frame_.data, storedLength_);
  ++frameCounter_;
  if (frameCounter) *frameCounter = frameCounter_;
  return snap;
}

void Camera::WakeWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  frameArrived_.notify_all();
}

bool Camera::TakeFrameNewerThan(uint64_t newerThan, int64_t waitMs, cv::Mat& out, uint64_t* sequence,
                                const std::function<bool()>& abandon) {
  const int64_t deadline = platform::nowMicros() + waitMs * 1000;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!opened_) return false;
    if (sequence_ > newerThan && storedLength_ > 0) break;
    if (abandon && abandon()) return false;
    // The clock has a lock of its own, never held while it takes ours.
    const int64_t left = deadline - platform::nowMicros();
    if (left <= 0) return false;
    platform::waitOn(frameArrived_, lock, left);
  }
  if (out.rows != kBufferHeight || out.cols != kBufferWidth || out.type() != CV_8UC3 || !out.isContinuous())
    out.create(kBufferHeight, kBufferWidth, CV_8UC3);
  std::memcpy(out.data, frame_.data, storedLength_);
  if (storedLength_ < kBufferBytes) std::memset(out.data + storedLength_, 0, kBufferBytes - storedLength_);
  if (sequence) *sequence = sequence_;
  ++frameCounter_;
  return true;
}

uint64_t Camera::FrameSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

int32_t Camera::FrameCounter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameCounter_;
}

}  // namespace sentrova
