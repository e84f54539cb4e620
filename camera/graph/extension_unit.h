#pragma once
// The camera's USB video class extension unit, asked for the camera kind. The five
// operations are a table so that tests (or another vendor library) can replace them; the
// default answers come from the capture source's description of its extension unit.
#include "graph/source.h"

namespace lenslink::graph {

struct ExtensionUnitOps {
  int (*open)(const CaptureSourcePtr& captureFilter);  // nonzero when opened
  int (*probe)();                                      // nonzero when the unit answers
  int (*isVisibleCamera)();                            // nonzero: visible-light camera
  int (*isNearInfraredCamera)();                       // nonzero: near-infrared camera
  void (*close)();                                     // after every successful open
};

// The table in use; replace entries to script the unit.
ExtensionUnitOps& extensionUnit();
// The default table.
const ExtensionUnitOps& defaultExtensionUnit();

}  // namespace lenslink::graph
