#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/settings.h"
#include "platform/write_report.h"

namespace sentrova {

namespace {
std::mutex g_singletonMu;
LogFile* g_log = nullptr;
}  // namespace

LogFile* GetLogFile() {
  std::lock_guard<std::mutex> lock(g_singletonMu);
  if (g_log == nullptr) {
    g_log = new LogFile;
    const std::string path = platform::ocxLogPath();
    g_log->path = path;
    g_log->file = platform::openPrivateFile(path, /*truncate=*/true);
    if (g_log->file == nullptr) {
      const int openError = errno;
      platform::markWriteFailure(path);  // said below; a later log that opens says it recovered
      // Said once per log made anew; the lines then go to standard error, never to
      // standard output, which a host may keep for its own protocol.
      const char* why = path.empty() ? "there is no state folder for it" : std::strerror(openError);
      std::fprintf(stderr, "sentrova: the log file %s cannot be opened (%s); the log goes to standard error\n",
                   path.empty() ? "quvo_ocx.log" : path.c_str(), why);
    }
  }
  return g_log;
}

void WriteLogLine(const std::string& text, LogFile* log) {
  if (log == nullptr) return;
  std::lock_guard<std::mutex> lock(log->mutex);
  std::FILE* out = log->file ? log->file : stderr;
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fputc('\n', out) != EOF &&
                       std::fflush(out) == 0;
  if (!log->file) return;
  if (written) {
    platform::reportWriteSuccess("log file", log->path);
  } else {
    const int e = errno ? errno : EIO;
    std::clearerr(out);  // so that a later line can succeed, and tell so
    platform::reportWriteFailure("log file", log->path, e);
  }
}

void ReleaseLogFile() {
  std::lock_guard<std::mutex> lock(g_singletonMu);
  if (g_log == nullptr) return;
  {
    std::lock_guard<std::mutex> fileLock(g_log->mutex);
    if (g_log->file) std::fclose(g_log->file);
    g_log->file = nullptr;
  }
  delete g_log;
  g_log = nullptr;
}

void LogLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap);
  WriteLogLine(text, GetLogFile());
}

}  // namespace sentrova
