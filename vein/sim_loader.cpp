// Loading the simulated reader's library on demand (see sim/sim_backend.h).
#include "sim/sim_backend.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace digivas {
namespace {

using MakeHostFn = usb::Host* (*)(int);

std::string moduleDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&makeSimulatedHost), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

MakeHostFn loadEntryPoint() {
  static std::mutex mutex;
  static MakeHostFn entry = nullptr;
  static bool failed = false;  // tried once: the reason has been said, it is not said again
  std::lock_guard<std::mutex> lock(mutex);
  if (entry != nullptr || failed) return entry;
  std::vector<std::string> candidates;
  const std::string setting = platform::setting("SENTROVA_VEIN_SIM_LIBRARY");
  if (!setting.empty()) {
    candidates.push_back(setting);
  } else {
    const std::string dir = moduleDir();
    if (!dir.empty()) candidates.push_back(dir + "/" + kSimLibraryName);
    candidates.emplace_back(kSimLibraryName);
  }
  std::string errors;
  for (const std::string& c : candidates) {
    void* handle = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      errors += std::string(errors.empty() ? "" : "; ") + (e ? e : c);
      continue;
    }
    entry = reinterpret_cast<MakeHostFn>(dlsym(handle, kSimEntryPoint));
    if (entry != nullptr) return entry;
    errors += (errors.empty() ? "" : "; ") + c + ": no " + kSimEntryPoint;
  }
  failed = true;
  // The hint names what to change: the path that was set, or the setting that was not.
  if (!setting.empty())
    std::fprintf(stderr,
                 "SENTROVA_VEIN_BACKEND=sim: the simulated reader library SENTROVA_VEIN_SIM_LIBRARY=%s could not be "
                 "loaded (%s); check that path, or unset SENTROVA_VEIN_SIM_LIBRARY to use the %s installed next to "
                 "libDigivas.so\n",
                 setting.c_str(), errors.c_str(), kSimLibraryName);
  else
    std::fprintf(stderr,
                 "SENTROVA_VEIN_BACKEND=sim: the simulated reader library %s could not be loaded (%s); install it "
                 "next to libDigivas.so or set SENTROVA_VEIN_SIM_LIBRARY to its path\n",
                 kSimLibraryName, errors.c_str());
  return nullptr;
}

}  // namespace

std::unique_ptr<usb::Host> makeSimulatedHost() {
  const MakeHostFn entry = loadEntryPoint();
  if (entry == nullptr) return nullptr;
  return std::unique_ptr<usb::Host>(entry(kSimBackendAbi));
}

}  // namespace digivas
