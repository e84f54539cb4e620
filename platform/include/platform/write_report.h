#pragma once
// Failures to write a log file, said once. A writer reports each write (or open) of its file:
// the first failure puts one line on standard error naming the file, what it is and why; later
// failures of the same file say nothing; the first success after a failure says, once, that it
// can be written again. Writers go on either way. Thread-safe; keyed by the file's path.
#include <string>

#include "platform/export.h"

namespace platform {

// `what` names the file for a reader ("vein log"); `error` is the errno of the failure.
PLATFORM_API void reportWriteFailure(const char* what, const std::string& path, int error);
PLATFORM_API void reportWriteSuccess(const char* what, const std::string& path);
// A failure the caller has already said in its own words: no line now, the recovery is said.
PLATFORM_API void markWriteFailure(const std::string& path);

}  // namespace platform
