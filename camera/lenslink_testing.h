#pragma once
// Hooks for tests and hosts. The camera library does not export them: programs that link the
// camera library reach them through libLenslinkVirtual.so (see virtual_module.h), programs that
// link its core call the core's own.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "virtual_camera.h"

namespace lenslink::testing {

// Reads the call-log switch from the registry again (it is read once when the library is
// loaded); returns the switch.
LENSLINK_TEST_API int reloadLogSwitch();

// Call-log records take their local time from this broken-down time plus the time that
// has passed since on the platform clock (so a FakeClock moves it). Without an anchor the
// records use the system's local time.
LENSLINK_TEST_API void setCallLogTimeAnchor(const std::tm& localTime);
LENSLINK_TEST_API void clearCallLogTimeAnchor();

// The property dialog: this platform has no property frame of its own. The handler gets
// the owner window and the device's display name and returns when the dialog is closed
// (its result is the dialog's status, 0 for success). Without a handler the dialog closes
// at once with success. An empty function restores that.
using PropertyFrameHandler = std::function<int(uintptr_t ownerWindow, const std::string& device)>;
LENSLINK_TEST_API void setPropertyFrameHandler(PropertyFrameHandler handler);

// While on, every stop of a camera's graph is refused (QUVO_CloseCamerDev fails, the graph
// keeps running), as a driver may refuse it; releasing the camera object still stops it.
LENSLINK_TEST_API void refuseStops(bool on);

// One line per Video4Linux2 device node the library looks at, saying what it is or why it
// cannot be used ("/dev/video2: cannot be opened: Permission denied"), whatever the
// hardware-camera setting; for the probe tool.
LENSLINK_TEST_API std::vector<std::string> describeVideoDevices();

// Frames that a camera object received but could not hand to its callback, because they
// were shorter than the header that described them (since the object was created).
LENSLINK_TEST_API uint64_t droppedShortFrames(void* cameraHandle);

}  // namespace lenslink::testing
