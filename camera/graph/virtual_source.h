#pragma once
// The virtual camera backend behind the capture-graph layer (its public face is
// virtual_camera.h; it is built into the virtual-camera library, see virtual_module.h).
#include <vector>

#include "graph/source.h"

namespace lenslink::graph {

// Appends a moniker for every plugged-in virtual camera, in declaration order.
void appendVirtualCameraMonikers(std::vector<MonikerPtr>& out);

}  // namespace lenslink::graph
