// The hooks of lenslink_testing.h as the virtual-camera library exports them: they reach the
// camera library's state through the table it lent when it joined (see virtual_module.h);
// before that (no camera library in the process) they do nothing.
#include "virtual_module.h"

#include "virtual_camera.h"

namespace lenslink {

namespace testing {

int reloadLogSwitch() {
  const LibraryHooks* h = libraryHooks();
  return h ? h->reloadLogSwitch() : 0;
}

void setCallLogTimeAnchor(const std::tm& localTime) {
  if (const LibraryHooks* h = libraryHooks()) h->setCallLogTimeAnchor(localTime);
}

void clearCallLogTimeAnchor() {
  if (const LibraryHooks* h = libraryHooks()) h->clearCallLogTimeAnchor();
}

void setPropertyFrameHandler(PropertyFrameHandler handler) {
  if (const LibraryHooks* h = libraryHooks()) h->setPropertyFrameHandler(std::move(handler));
}

void refuseStops(bool on) {
  if (const LibraryHooks* h = libraryHooks()) h->refuseStops(on);
}

std::vector<std::string> describeVideoDevices() {
  const LibraryHooks* h = libraryHooks();
  return h ? h->describeVideoDevices() : std::vector<std::string>();
}

uint64_t droppedShortFrames(void* cameraHandle) {
  const LibraryHooks* h = libraryHooks();
  return h ? h->droppedShortFrames(cameraHandle) : 0;
}

}  // namespace testing

namespace virtualcam {

void setHardwareCamerasEnabled(bool enabled) {
  if (const LibraryHooks* h = libraryHooks()) h->setHardwareCamerasEnabled(enabled);
}

}  // namespace virtualcam

}  // namespace lenslink
