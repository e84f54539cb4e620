#pragma once
// The control's camera wrappers: a wrapper finds its kind of device among the video
// devices, opens it through the camera library with the control's frame callback, keeps
// the newest frame in a 640 x 480 BGR buffer (bottom-up rows, as delivered) and hands each
// consumer its own snapshot copy.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>

#include "Lenslink.h"
#include "platform/window.h"

namespace sentrova {

// The 8.8 fixed-point bilinear scaler of packed BGR images (rows of width x 3 bytes).
bool ResizeBgrBilinear(uint8_t* dst, int dh, int sh, const uint8_t* src, int sw, int dw);

class Camera {
 public:
  Camera();
  virtual ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  virtual int32_t FindCameraIndex() = 0;

  // 0 open (or already open), -1 no device, 5 no camera object, 6 settings refused,
  // 7 graph not started.
  int32_t OpenCameraDevice(platform::WindowId notifyWindow, platform::WindowId videoWindow);
  // 0 closed (or nothing to close), 1 the library refused to stop the camera.
  int32_t CloseCameraDevice();
  // A copy of the newest frame (480 x 640 BGR, bottom-up rows; all 0 while the camera has
  // delivered nothing since it was opened) and the frame counter after the snapshot; each
  // caller gets its own copy. `sequence` receives the delivered-frame number of the copy
  // (0: no frame yet).
  cv::Mat GetFrameSnapshot(int32_t* frameCounter = nullptr, uint64_t* sequence = nullptr);
  // Waits up to `waitMs` on the platform clock for a frame delivered after the one numbered
  // `newerThan` and copies it into `out` (made 480 x 640 BGR when it is not), with its
  // number in `sequence`; the frame counter counts it as a snapshot. False, and `out`
  // untouched, when no such frame came in time or the camera is (or becomes) closed: a
  // consumer never gets the same frame twice, nor one from before the number it names.
  // `abandon` (may be empty) is asked under the wrapper's mutex before each wait; once it
  // answers true the wait ends with false. Whoever makes it true calls WakeWaiters after.
  bool TakeFrameNewerThan(uint64_t newerThan, int64_t waitMs, cv::Mat& out, uint64_t* sequence,
                          const std::function<bool()>& abandon = {});
  // Wakes every TakeFrameNewerThan wait, so that each asks its `abandon` again.
  void WakeWaiters();
  int32_t FrameCounter();
  uint64_t FrameSequence();
  void StoreCameraFrame(const QUVO_BITMAPINFOHEADER* header, const uint8_t* sample);
  static void OnCameraFrame(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* header, int32_t format,
                            int32_t devIndex, void* user);

  bool Opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  QUVO_HANDLE Handle() const { return handle_; }
  int32_t DeviceIndex() const { return deviceIndex_; }
  void SetDeviceIndex(int32_t i) { deviceIndex_ = i; }
  int32_t CameraCount() const { return m_nCameraCount; }

  static constexpr int kBufferWidth = 640;
  static constexpr int kBufferHeight = 480;
  static constexpr size_t kBufferBytes = 640 * 480 * 3;

 protected:
  int32_t captureWidth_ = kBufferWidth;
  int32_t captureHeight_ = kBufferHeight;
  int32_t deviceIndex_ = -1;
  int32_t m_nCameraCount = 0;
  int32_t frameCounter_ = 0;
  QUVO_HANDLE handle_ = nullptr;
  bool opened_ = false;
  cv::Mat frame_;  // 480 x 640 x 3
  std::mutex mutex_;
  std::condition_variable frameArrived_;
  size_t storedLength_ = 0;
  uint64_t sequence_ = 0;  // frames stored so far; never reset, so numbers stay unique
};

class VISCamera final : public Camera {
 public:
  int32_t FindCameraIndex() override;
};

class NIRCamera final : public Camera {
 public:
  int32_t FindCameraIndex() override;
};

}  // namespace sentrova
