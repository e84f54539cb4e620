#pragma once
// Algorithm log of the finger-vein library: one time-stamped line "[YYYY-MM-DD hh:mm:ss] text"
// per entry, appended to platform::veinLogPath() ($SENTROVA_VEIN_LOG, in place of
// "C:\QuvoLog\FVAlg.log"). Each logging operation opens the file at its start and closes it
// at its end; a log that cannot be opened or written never makes an operation fail.
#include <cstdio>
#include <ctime>
#include <string>

namespace digivas {

// Writes one line "[%s] %s\n" with the local time; 0, or -1 when the write fails (nothing is
// flushed then). A null file or text gives -1.
int writeAlgLog(std::FILE* file, const char* text);
// The same with a given time (tests).
int writeAlgLogAt(std::FILE* file, const char* text, std::time_t when);

// Formats the time stamp of a log line, e.g. "2014-09-10 03:13:19" (local time).
std::string algLogTimestamp(std::time_t when);

// Size at which the log is rolled over: a log of at least this size is renamed to
// "<log>.1" (replacing an older one) before an operation opens it, so the two files together
// stay below about twice this size.
constexpr long kAlgLogLimit = 4L << 20;
void rollAlgLogIfFull(const std::string& path);

// The log file of one operation: rolled over when full, then opened (append, created when
// missing, mode 0600, never through a symbolic link) when made, closed when destroyed. When
// the file cannot be opened every write is silently skipped.
class AlgLogSession {
 public:
  AlgLogSession();
  ~AlgLogSession();
  AlgLogSession(const AlgLogSession&) = delete;
  AlgLogSession& operator=(const AlgLogSession&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  // Writes one line; the result is only informative.
  int write(const char* text);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace digivas
