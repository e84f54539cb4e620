// Device enumeration and the join with the virtual-camera library (see virtual_module.h).
#include "graph/devices.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "graph/v4l2_source.h"
#include "platform/settings.h"
#include "virtual_camera.h"
#include "virtual_module.h"

// Resolved when a program links the virtual-camera library (or, in a static build, its part).
extern "C" const lenslink::VirtualModule* LenslinkVirtual_Attach(int abi, const lenslink::LibraryHooks* hooks)
    __attribute__((weak));

namespace lenslink {
namespace graph {
namespace {

std::atomic<int> g_hardware{-1};  // -1: from the environment

void setHardware(bool enabled) { g_hardware = enabled ? 1 : 0; }

const LibraryHooks kHooks{&testing::reloadLogSwitch,
                          &testing::setCallLogTimeAnchor,
                          &testing::clearCallLogTimeAnchor,
                          &testing::setPropertyFrameHandler,
                          &testing::refuseStops,
                          &testing::describeVideoDevices,
                          &testing::droppedShortFrames,
                          &setHardware};

using AttachFn = const VirtualModule* (*)(int, const LibraryHooks*);

std::mutex g_moduleMu;
const VirtualModule* g_module = nullptr;
bool g_loadTried = false;

std::string ownFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&hardwareCamerasEnabled), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Loads the virtual-camera library for $SENTROVA_VIRTUAL_CAMERAS; nullptr (with one line on
// standard error) when it cannot be loaded.
AttachFn loadModuleLocked() {
  const std::string dir = ownFolder();
  std::string errors;
  for (const std::string& c :
       {dir.empty() ? std::string() : dir + "/" + LENSLINK_VIRTUAL_LIBRARY, std::string(LENSLINK_VIRTUAL_LIBRARY)}) {
    if (c.empty()) continue;
    void* handle = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      errors += std::string(errors.empty() ? "" : "; ") + (e ? e : c);
      continue;
    }
    auto entry = reinterpret_cast<AttachFn>(dlsym(handle, "LenslinkVirtual_Attach"));
    if (entry != nullptr) return entry;
    errors += (errors.empty() ? "" : "; ") + c + ": no LenslinkVirtual_Attach";
  }
  std::fprintf(stderr,
               "Lenslink: SENTROVA_VIRTUAL_CAMERAS is set but the virtual-camera library %s could not be loaded (%s)\n",
               LENSLINK_VIRTUAL_LIBRARY, errors.c_str());
  return nullptr;
}

// The joined virtual-camera library; `mayLoad`: load it when the setting asks for it.
const VirtualModule* virtualModule(bool mayLoad) {
  std::lock_guard<std::mutex> lock(g_moduleMu);
  if (g_module != nullptr) return g_module;
  AttachFn entry = LenslinkVirtual_Attach;
  if (entry == nullptr && mayLoad && !g_loadTried && !platform::setting("SENTROVA_VIRTUAL_CAMERAS").empty()) {
    g_loadTried = true;
    entry = loadModuleLocked();
  }
  if (entry != nullptr) g_module = entry(kVirtualModuleAbi, &kHooks);
  return g_module;
}

// A program that links the virtual-camera library uses its hooks before it lists a device.
__attribute__((constructor)) void joinLinkedModule() { virtualModule(false); }

}  // namespace

bool hardwareCamerasEnabled() {
  const int v = g_hardware.load();
  if (v >= 0) return v != 0;
  return platform::setting("SENTROVA_V4L2_CAMERAS", "1") != "0";
}

HRESULT CreateVideoInputEnumerator(std::vector<MonikerPtr>* out) {
  if (!out) return E_POINTER;
  std::vector<MonikerPtr> list;
  if (const VirtualModule* m = virtualModule(true)) m->appendMonikers(list);
  appendV4l2Monikers(list);
  if (list.empty()) return S_FALSE;
  *out = std::move(list);
  return S_OK;
}

}  // namespace graph

namespace virtualcam {

// The camera library's own copy, for programs that link its core with the virtual cameras'
// static part; the virtual-camera library's copy goes through LibraryHooks.
void setHardwareCamerasEnabled(bool enabled) { graph::setHardware(enabled); }

}  // namespace virtualcam
}  // namespace lenslink
