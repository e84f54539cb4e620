#include "alg_log.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/settings.h"
#include "platform/write_report.h"

namespace digivas {

std::string algLogTimestamp(std::time_t when) {
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) return "0000-00-00 00:00:00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int writeAlgLogAt(std::FILE* file, const char* text, std::time_t when) {
  if (file == nullptr || text == nullptr) return -1;
  std::string stamp = algLogTimestamp(when);
  if (std::fprintf(file, "[%s] %s\n", stamp.c_str(), text) < 0) return -1;
  return std::fflush(file) == 0 ? 0 : -1;
}

int writeAlgLog(std::FILE* file, const char* text) { return writeAlgLogAt(file, text, std::time(nullptr)); }

void rollAlgLogIfFull(const std::string& path) {
  struct stat st;
  // Only a regular file is rolled over (a link or anything else is left to the open, which
  // refuses it); the previous ".1" is replaced.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kAlgLogLimit) return;
  std::rename(path.c_str(), (path + ".1").c_str());
}

AlgLogSession::AlgLogSession() {
  const std::string path = platform::veinLogPath();
  rollAlgLogIfFull(path);
  // The default location lies under the state folder, so its folder is made when missing.
  file_ = platform::openPrivateFile(path, false);
  path_ = path;
  if (file_ == nullptr) platform::reportWriteFailure("vein log", path, errno);
}

AlgLogSession::~AlgLogSession() {
  if (file_ != nullptr) std::fclose(file_);
}

int AlgLogSession::write(const char* text) {
  if (!file_) return -1;
  errno = 0;
  const int r = writeAlgLog(file_, text);
  if (r == 0) {
    platform::reportWriteSuccess("vein log", path_);
  } else if (text != nullptr) {
    const int e = errno ? errno : EIO;
    std::clearerr(file_);
    platform::reportWriteFailure("vein log", path_, e);
  }
  return r;
}

}  // namespace digivas
