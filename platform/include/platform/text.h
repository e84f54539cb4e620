#pragma once
// Texts are GBK bytes inside the system; the page boundary speaks UTF-8.
#include <string>

#include "platform/export.h"

namespace platform {

// Converts with glibc iconv. Bytes that do not convert become "?"; `ok` (when given)
// tells whether the whole text converted cleanly.
PLATFORM_API std::string gbkToUtf8(const std::string& gbk, bool* ok = nullptr);
PLATFORM_API std::string utf8ToGbk(const std::string& utf8, bool* ok = nullptr);

}  // namespace platform
