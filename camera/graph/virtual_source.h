#pragma once
// The virtual camera backend behind the capture-graph layer (its public face is
// virtual_camera.h).
#include <vector>

#include "graph/source.h"

namespace lenslink::graph {

// Appends a moniker for every plugged-in virtual camera, in declaration order.
void appendVirtualCameraMonikers(std::vector<MonikerPtr>& out);

// Whether Video4Linux2 devices are enumerated (see virtualcam::setHardwareCamerasEnabled).
bool hardwareCamerasEnabled();

}  // namespace lenslink::graph
