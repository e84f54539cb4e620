#include "call_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lenslink_testing.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/write_report.h"

namespace lenslink {

namespace {

std::atomic<int> g_switch{0};

std::mutex g_anchorMu;
bool g_anchored = false;
std::tm g_anchorTm{};
int64_t g_anchorMicros = 0;

// Fixed texts of a record, in the GBK code page.
const char kHead[] = "\r\r\n[]\xb5\xb1\xc7\xb0\xcf\xb5\xcd\xb3\xca\xb1\xbc\xe4: ";  // "[]当前系统时间: "
const char kYear[] = "\xc4\xea ";                                                   // "年 "
const char kMonth[] = "\xd4\xc2 ";                                                  // "月 "
const char kDay[] = "\xc8\xd5 ";                                                    // "日 "
const char kWeek[] = "\xd0\xc7\xc6\xda";                                            // "星期"
const char kHour[] = "\xca\xb1 ";                                                   // "时 "
const char kMinute[] = "\xb7\xd6 ";                                                 // "分 "
const char kSecond[] = "\xc3\xeb ";                                                 // "秒 "
const char kName[] = "\r\r\n<<Function Name:   ";
const char kResult[] = "\r\r\n<<Call Result:   ";
const char kOk[] = "  OK! \r\n";
const char kFail[] = "  FAIL! \r\n";
static_assert(sizeof kHead - 1 == 19, "record head is 19 bytes");
static_assert(sizeof kOk - 1 == 8 && sizeof kFail - 1 == 10, "result texts");

const char* const kWeekdays[7] = {"\xc8\xd5", "\xd2\xbb", "\xb6\xfe", "\xc8\xfd", "\xcb\xc4", "\xce\xe5", "\xc1\xf9"};

// Reads the switch when the library is loaded into a process.
__attribute__((constructor)) void readSwitchAtLoad() { ReadLogSwitch(); }

void appendDigits(std::string& s, long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*ld", width, v);
  s += buf;
}

}  // namespace

int ReadLogSwitch() {
  uint32_t v = 0;
  const bool ok = platform::registryReadDword("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\TarvelEye",
                                              "Lenslink", v);
  g_switch = ok ? static_cast<int>(v) : 0;
  return g_switch.load();
}

int logSwitch() { return g_switch.load(); }

const char* WeekdayChar(int weekday) { return weekday >= 0 && weekday < 7 ? kWeekdays[weekday] : ""; }

std::string FormatCallLogRecord(const std::tm& t, const char* name, bool failed) {
  std::string s;
  s.reserve(128);
  s += kHead;
  appendDigits(s, 1900L + t.tm_year, 4);
  s += kYear;
  appendDigits(s, t.tm_mon + 1, 2);
  s += kMonth;
  appendDigits(s, t.tm_mday, 2);
  s += kDay;
  s += kWeek;
  s += WeekdayChar(t.tm_wday);
  s += " ";
  appendDigits(s, t.tm_hour, 2);
  s += kHour;
  appendDigits(s, t.tm_min, 2);
  s += kMinute;
  appendDigits(s, t.tm_sec, 2);
  s += kSecond;
  s += kName;
  s += name ? name : "";
  s += kResult;
  s += failed ? kFail : kOk;
  return s;
}

std::tm CallLogLocalTime() {
  {
    std::lock_guard<std::mutex> lock(g_anchorMu);
    if (g_anchored) {
      // Calendar arithmetic without a time zone: the anchor is already local time.
      std::tm t = g_anchorTm;
      const int64_t elapsed = (platform::nowMicros() - g_anchorMicros) / 1000000;
      const time_t base = timegm(&t);
      const time_t now = base + static_cast<time_t>(elapsed);
      std::tm out{};
      gmtime_r(&now, &out);
      return out;
    }
  }
  const time_t now = std::time(nullptr);
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

void WriteCallLog(const char* name, bool failed) {
  if (g_switch.load() != 1) return;
  // Appended, never truncated. Its folder ("Score") is made (0700) as the other logs' are;
  // only a regular file is written, and a named pipe at the path is passed over at once.
  const std::string path = platform::cameraLogPath();
  const int fd = platform::openPrivateFd(path, /*truncate=*/false);
  if (fd < 0) {
    platform::reportWriteFailure("camera call log", path, errno);
    return;
  }
  const std::string record = FormatCallLogRecord(CallLogLocalTime(), name, failed);
  // One write per record: appends from several processes do not interleave.
  size_t done = 0;
  int error = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (error)
    platform::reportWriteFailure("camera call log", path, error);
  else
    platform::reportWriteSuccess("camera call log", path);
}

namespace testing {

int reloadLogSwitch() { return ReadLogSwitch(); }

void setCallLogTimeAnchor(const std::tm& localTime) {
  std::lock_guard<std::mutex> lock(g_anchorMu);
  g_anchored = true;
  g_anchorTm = localTime;
  g_anchorMicros = platform::nowMicros();
}

void clearCallLogTimeAnchor() {
  std::lock_guard<std::mutex> lock(g_anchorMu);
  g_anchored = false;
}

}  // namespace testing

}  // namespace lenslink
