#pragma once
// Which video input devices the library lists: the virtual cameras (when the virtual-camera
// library is joined, see virtual_module.h), then the Video4Linux2 devices.

namespace lenslink::graph {

// Whether Video4Linux2 devices are enumerated: $SENTROVA_V4L2_CAMERAS is not "0", unless a
// test or host chose otherwise (virtualcam::setHardwareCamerasEnabled).
bool hardwareCamerasEnabled();

}  // namespace lenslink::graph
