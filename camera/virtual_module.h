#pragma once
// The link between the camera library and the virtual cameras (libLenslinkVirtual.so). The
// production library holds no virtual camera and exports nothing but its C interface; the
// virtual cameras and the C++ hooks of virtual_camera.h and lenslink_testing.h live in the
// separate library, which the camera library joins:
//  - when a program links it (tests, hosts that declare their own cameras): found through a
//    weak reference to its entry point when the camera library is loaded;
//  - when $SENTROVA_VIRTUAL_CAMERAS is set at the first device enumeration: loaded then, from
//    the camera library's own folder, else by name through the loader's search path.
// Once joined, the library is never unloaded (its cameras may be held by open graphs).
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "graph/source.h"
#include "lenslink_testing.h"

namespace lenslink {

// Version of the tables below; the entry point answers nullptr for another.
constexpr int kVirtualModuleAbi = 1;

// What the camera library lends to the hooks of the virtual-camera library (they reach the
// camera library's state only through this table).
struct LibraryHooks {
  int (*reloadLogSwitch)();
  void (*setCallLogTimeAnchor)(const std::tm& localTime);
  void (*clearCallLogTimeAnchor)();
  void (*setPropertyFrameHandler)(testing::PropertyFrameHandler handler);
  void (*refuseStops)(bool on);
  std::vector<std::string> (*describeVideoDevices)();
  uint64_t (*droppedShortFrames)(void* cameraHandle);
  void (*setHardwareCamerasEnabled)(bool enabled);
};

// What the virtual-camera library gives the camera library.
struct VirtualModule {
  // Appends a moniker for every plugged-in virtual camera, in declaration order.
  void (*appendMonikers)(std::vector<graph::MonikerPtr>& out);
};

// The hooks lent by the camera library, or nullptr before it joined (virtual-camera side).
const LibraryHooks* libraryHooks();

}  // namespace lenslink

// The entry point of the virtual-camera library: keeps `hooks` and answers its own table.
extern "C" LENSLINK_TEST_API const lenslink::VirtualModule* LenslinkVirtual_Attach(int abi,
                                                                                   const lenslink::LibraryHooks* hooks);
