#pragma once
// Where the measuring tools find their inputs, the same in the build tree and in an install:
// models where the libraries find them, data where the command line or the setting says. Only
// the build tree's own copy of a tool (the program in its build folder) falls back to the
// build's data folder.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/settings.h"

namespace toolfolders {

// The folder of the running program (empty when it cannot be read).
inline std::string ownFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// True when `folder` (a resolved path) is the folder `path` names.
inline bool sameFolder(const std::string& folder, const char* path) {
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) != nullptr && folder == resolved;
}

// The model folder: `given`, else the libraries' own ($SENTROVA_SYSTEM_DIR, else
// share/sentrova/models beside the libraries' folder: the install's, or the build's).
inline std::string modelFolder(const std::string& given) { return given.empty() ? platform::systemDir() : given; }

// The data folder: `given`, else $SENTROVA_DATA_DIR, else (for a program of the build tree
// only) the build's data folder; empty when there is none, and the tool asks for it.
inline std::string dataFolder(const std::string& given) {
  if (!given.empty()) return given;
  const std::string set = platform::setting("SENTROVA_DATA_DIR");
  if (!set.empty()) return set;
#if defined(SENTROVA_TOOL_BUILD_DIR) && defined(SENTROVA_TOOL_BUILD_DATA_DIR)
  if (sameFolder(ownFolder(), SENTROVA_TOOL_BUILD_DIR)) return SENTROVA_TOOL_BUILD_DATA_DIR;
#endif
  return {};
}

// The line a tool prints when it has no data folder (`how`: how its command line gives one).
inline std::string noDataFolder(const char* tool, const char* how) {
  return std::string(tool) + ": no data folder: give it (" + how + ") or set SENTROVA_DATA_DIR\n";
}

}  // namespace toolfolders
