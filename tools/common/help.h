// --help for the tools: when any argument is --help or -h, the tool prints its purpose and
// usage on standard output and ends with 0 before it reads anything else.
#pragma once

#include <cstdio>
#include <cstring>

namespace sentrova_tools {

inline bool AskedForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  return false;
}

}  // namespace sentrova_tools
