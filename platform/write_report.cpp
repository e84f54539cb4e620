#include "platform/write_report.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace platform {

namespace {
std::mutex g_mu;
// How many files are in failing(), kept under g_mu: a success while none fails (every line of
// a healthy log) returns without the lock and the look-up.
std::atomic<size_t> g_failingCount{0};

// Why the file cannot be written, in words: the private-file opener refuses a symbolic link
// and anything but a regular file with errors whose own texts would not say so.
std::string Reason(const std::string& path, int error) {
  struct stat st;
  if ((error == EINVAL || error == ELOOP) && !path.empty() && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is not followed";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  }
  return std::strerror(error);
}
std::set<std::string>& failing() {
  static std::set<std::string> paths;  // the files whose last write failed
  return paths;
}
}  // namespace

void reportWriteFailure(const char* what, const std::string& path, int error) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!failing().insert(path).second) return;
  g_failingCount.store(failing().size(), std::memory_order_release);
  std::fprintf(stderr, "sentrova: the %s %s cannot be written (%s); its lines are lost until it can\n", what,
               path.empty() ? "(no path)" : path.c_str(), Reason(path, error).c_str());
}

void reportWriteSuccess(const char* what, const std::string& path) {
  if (g_failingCount.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  if (failing().erase(path) == 0) return;
  g_failingCount.store(failing().size(), std::memory_order_release);
  std::fprintf(stderr, "sentrova: the %s %s can be written again\n", what, path.c_str());
}

void markWriteFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mu);
  failing().insert(path);
  g_failingCount.store(failing().size(), std::memory_order_release);
}

}  // namespace platform
