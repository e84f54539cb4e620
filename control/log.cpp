#include "log.h"

#include <cstdarg>
#include <vector>

#include "platform/settings.h"

namespace sentrova {

namespace {
std::mutex g_singletonMu;
LogFile* g_log = nullptr;
}  // namespace

LogFile* GetLogFile() {
  std::lock_guard<std::mutex> lock(g_singletonMu);
  if (g_log == nullptr) {
    g_log = new LogFile;
    g_log->file = platform::openPrivateFile(platform::ocxLogPath(), /*truncate=*/true);
  }
  return g_log;
}

void WriteLogLine(const std::string& text, LogFile* log) {
  if (log == nullptr) return;
  std::lock_guard<std::mutex> lock(log->mutex);
  std::FILE* out = log->file ? log->file : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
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
