#pragma once
// Virtual cameras: video input devices that exist only in this process. They are listed
// before the real (Video4Linux2) cameras and behave like them through the whole library:
// identification, formats, properties, frames, unplug and replug. They live in
// libLenslinkVirtual.so, not in the camera library: a program that declares cameras here
// links it; for $SENTROVA_VIRTUAL_CAMERAS the camera library loads it (virtual_module.h).
//
// Declared either here (tests) or in a JSON file named by $SENTROVA_VIRTUAL_CAMERAS, read
// when the devices are first listed; the file's members are described in
// docs/virtual-cameras.md. Frames without "frames" are a test pattern with the frame
// counter stamped in (see readStampedCounter). Pacing "realtime" follows the frame interval
// on the platform clock (under a platform::FakeClock frames are released as the test
// advances it), "free" delivers as fast as the chain takes frames, "stepped" delivers only
// when step() asks.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define LENSLINK_TEST_API __attribute__((visibility("default")))

namespace lenslink::virtualcam {

enum class Pacing { RealTime, FreeRunning, Stepped };

// What the camera's extension unit answers when it is asked for the camera kind.
enum class ExtensionUnit {
  None,         // cannot be opened
  NoAnswer,     // opens but does not answer the probe
  Unknown,      // answers the probe but is neither kind
  Visible,      // visible-light camera
  NearInfrared  // near-infrared camera
};

struct Format {
  std::string subtype = "RGB24";  // RGB24, YUYV, UYVY, MJPG or GREY
  int width = 640;
  int height = 480;           // negative: top-down RGB24
  int64_t interval = 666666;  // default frame interval, 100 ns units
};

// Property ids as the library's exports number them (0..9 video processing, 10..16 camera
// control); a camera supports only the ids it lists.
struct Property {
  int id = 0;
  int minimum = 0;
  int maximum = 255;
  int step = 1;
  int defaultValue = 128;
  int value = 128;
  bool autoCapable = false;
  bool automatic = false;
};

// A frame in memory: top-down BGR, rows of width * 3 bytes.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgr;
};

struct CameraConfig {
  std::string displayName;  // empty: made from vid and pid (lower-case hex, as USB paths show them)
  int vid = 0x1d6b;
  int pid = 0x0102;
  std::string friendlyName = "Virtual Camera";
  std::vector<Format> formats{Format()};  // the first is the device's current format
  std::vector<Property> properties = defaultProperties();
  ExtensionUnit extensionUnit = ExtensionUnit::None;
  bool propertyPages = false;
  Pacing pacing = Pacing::RealTime;
  std::string frameFolder;              // image files played in name order
  std::vector<std::string> frameFiles;  // or these files
  std::vector<Frame> frames;            // or these frames
  bool loop = true;                     // after the last frame: start again (else repeat the last)
  // Faults to script.
  bool friendlyNameReadable = true;
  bool bindFails = false;
  bool failRun = false;

  LENSLINK_TEST_API static std::vector<Property> defaultProperties();
};

// Declares a camera (appended after those already declared); returns its id (> 0).
LENSLINK_TEST_API int declareCamera(const CameraConfig& desc);
LENSLINK_TEST_API bool removeCamera(int id);
// Removes every virtual camera, also those of the configuration file (which is not read
// again until reloadConfiguration).
LENSLINK_TEST_API void removeAllCameras();
LENSLINK_TEST_API std::vector<int> cameraIds();

// Reads the configuration file again ($SENTROVA_VIRTUAL_CAMERAS, or `path` when given),
// replacing the cameras it declared before. False with a reason when the file is bad.
LENSLINK_TEST_API bool reloadConfiguration(const std::string& path = std::string(), std::string* error = nullptr);

// Unplug: the camera leaves the device list, streaming stops and every graph holding it
// gets a device-lost event. Replug: it is listed again and those graphs get the
// device-back event; a new graph is needed to stream again.
LENSLINK_TEST_API bool unplug(int id);
LENSLINK_TEST_API bool replug(int id);

// Stepped pacing: delivers n frames and returns after the frame callback of each has
// returned, or when `timeoutMs` (real time) passes. Returns the number delivered.
LENSLINK_TEST_API int step(int id, int n = 1, int timeoutMs = 5000);
// Frames delivered by the camera since it was declared.
LENSLINK_TEST_API uint64_t framesDelivered(int id);
// True while a graph streams from the camera.
LENSLINK_TEST_API bool isStreaming(int id);
// Replaces the frames the camera plays (takes effect at the next run).
LENSLINK_TEST_API bool setFrames(int id, const std::vector<Frame>& frames);
// The property's current value and flags as the camera holds them.
LENSLINK_TEST_API bool propertyValue(int id, int property, int* value, bool* automatic);
// Queues a graph event in every graph that holds the camera.
LENSLINK_TEST_API bool injectGraphEvent(int id, int32_t code, intptr_t p1, intptr_t p2);

// Whether the Video4Linux2 devices are listed after the virtual ones (default: yes, unless
// $SENTROVA_V4L2_CAMERAS is 0). Tests switch them off to see only their own cameras.
LENSLINK_TEST_API void setHardwareCamerasEnabled(bool enabled);

// The counter that the test pattern stamps into frame k (32 bits as 8 x 8 blocks along
// the top rows). `bgr` is a delivered RGB24 frame: bottom-up rows of `stride` bytes.
LENSLINK_TEST_API bool readStampedCounter(const uint8_t* bgr, int width, int height, size_t stride, uint32_t* counter);

}  // namespace lenslink::virtualcam
