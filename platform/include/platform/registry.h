#pragma once
// Stand-in for the few registry values the system reads: a small text file
// ($SENTROVA_REGISTRY, default <state dir>/registry.txt) with one value a line,
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\TarvelEye\Lenslink=1
// Keys and value names compare case-insensitively, as in the registry; "#" starts a comment.
#include <cstdint>
#include <string>

#include "platform/export.h"

namespace platform {

PLATFORM_API std::string registryPath();

// Reads a DWORD value; false when the file, key or value is missing or not a number.
PLATFORM_API bool registryReadDword(const std::string& hive, const std::string& key, const std::string& valueName,
                                    uint32_t& out);

// Writes (adds or replaces) a DWORD value; used by tests and set-up tools.
PLATFORM_API bool registryWriteDword(const std::string& hive, const std::string& key, const std::string& valueName,
                                     uint32_t value);

}  // namespace platform
