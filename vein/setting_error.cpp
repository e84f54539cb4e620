#include "setting_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace digivas {

void reportBadSetting(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mu);
  if (!reported.insert(line).second) return;
  std::fprintf(stderr, "%s\n", line.c_str());
}

namespace {

// Reads at most maxBytes + 1 bytes of a regular file; `why` (when given) says why not.
bool readRegularFile(const std::string& path, size_t maxBytes, std::string& out, std::string* why, bool secret) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok && why) *why = "not a regular file";
  if (ok && secret) {
    // Checked on the opened file, so that what is read is what was checked.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_uid != ::geteuid()) {
      ok = false;
      if (why)
        *why = "owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
               std::to_string(::geteuid());
    } else if ((st.st_mode & 077) != 0) {
      ok = false;
      if (why)
        *why =
            std::string("permissions ") + mode + " are too open (its group or others have access); chmod 600 " + path;
    }
  }
  if (ok) {
    out.resize(maxBytes + 1);
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, &out[got], out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        if (why) *why = std::strerror(errno);
      }
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

bool readSettingFile(const std::string& path, size_t maxBytes, std::string& out) {
  return readRegularFile(path, maxBytes, out, nullptr, false);
}

bool readSecretFile(const std::string& path, size_t maxBytes, std::string& out, std::string& why) {
  why.clear();
  const bool ok = readRegularFile(path, maxBytes, out, &why, true);
  if (!ok && why.empty()) why = "it could not be read";
  return ok;
}

}  // namespace digivas
