#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "alg_log.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string testLogPath(const char* name) {
  const char* dir = std::getenv("SENTROVA_STATE_DIR");
  return std::string(dir ? dir : "/tmp") + "/alglog_test/" + name;
}

}  // namespace

TEST(AlgLog, LineFormat) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(0, digivas::writeAlgLog(f, "FVEnrollBegin"));
  std::rewind(f);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  EXPECT_TRUE(
      std::regex_match(std::string(buf), std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] FVEnrollBegin\n)")))
      << buf;
}

TEST(AlgLog, TimestampPadsFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2014-09-10 03:13:19 UTC
  EXPECT_EQ("2014-09-10 03:13:19", digivas::algLogTimestamp(1410318799));
  EXPECT_EQ("1970-01-01 00:00:00", digivas::algLogTimestamp(0));
}

TEST(AlgLog, SessionAppendsAndFailuresAreQuiet) {
  std::string path = testLogPath("FVAlg.log");
  std::remove(path.c_str());
  setenv("SENTROVA_VEIN_LOG", path.c_str(), 1);
  {
    digivas::AlgLogSession log;
    ASSERT_TRUE(log.isOpen());
    EXPECT_EQ(0, log.write("FVAuthenticationBegin"));
  }
  {
    digivas::AlgLogSession log;
    EXPECT_EQ(0, log.write("FVAuthenticationEnd"));
  }
  std::string text = readAll(path);
  EXPECT_NE(text.find("] FVAuthenticationBegin\n"), std::string::npos);
  EXPECT_NE(text.find("] FVAuthenticationEnd\n"), std::string::npos);
  EXPECT_LT(text.find("Begin"), text.find("End"));

  // A log that cannot be opened: the session runs without it.
  setenv("SENTROVA_VEIN_LOG", "/proc/no-such-dir/FVAlg.log", 1);
  {
    digivas::AlgLogSession log;
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(-1, log.write("FVEnrollBegin"));
  }
  EXPECT_EQ(-1, digivas::writeAlgLog(nullptr, "x"));
  unsetenv("SENTROVA_VEIN_LOG");
}

// The log does not grow without bound: a full log is rolled over to ".1" when an operation
// opens it; a log below the limit is appended to.
TEST(AlgLog, FullLogRollsOver) {
  const std::string path = testLogPath("FVAlgRoll.log");
  const std::string old = path + ".1";
  std::remove(old.c_str());
  setenv("SENTROVA_VEIN_LOG", path.c_str(), 1);
  struct Case {
    long size;
    bool rolled;
  } cases[] = {{digivas::kAlgLogLimit - 1, false}, {digivas::kAlgLogLimit, true}, {10L * digivas::kAlgLogLimit, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::remove(path.c_str());
    std::remove(old.c_str());
    { digivas::AlgLogSession make; }
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // a sparse file of that size
    {
      digivas::AlgLogSession log;
      ASSERT_TRUE(log.isOpen());
      EXPECT_EQ(0, log.write("FVEnrollBegin"));
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.rolled) {
      EXPECT_LT(st.st_size, 100);
      struct stat prev;
      ASSERT_EQ(::stat(old.c_str(), &prev), 0);
      EXPECT_EQ(prev.st_size, c.size);
    } else {
      EXPECT_GT(st.st_size, c.size);
      EXPECT_NE(::access(old.c_str(), F_OK), 0);
    }
  }
  std::remove(path.c_str());
  std::remove(old.c_str());
  unsetenv("SENTROVA_VEIN_LOG");
}

// A vein log that cannot be written (no such folder, a folder nobody may write, not a regular
// file) is said once on standard error with the file and the reason, and once more when it can
// be written again; the sessions go on without it.
TEST(AlgLog, UnwritableLogIsSaidOnceAndItsRecoveryOnce) {
  const std::string base = testLogPath("unwritable");
  std::system(("rm -rf '" + base + "'").c_str());
  ::mkdir(testLogPath("").c_str(), 0700);
  ::mkdir(base.c_str(), 0700);
  std::string readOnly = "/sys";  // root may write any folder of ours, but none in /sys
  if (::geteuid() != 0) {
    readOnly = base + "/read-only";
    ::mkdir(readOnly.c_str(), 0500);
  }
  std::ofstream(base + "/file") << "x";
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"/dev/full", "it is not a regular file"},
      {readOnly + "/FVAlg.log", std::strerror(EACCES)},
      {base + "/file/FVAlg.log", std::strerror(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("SENTROVA_VEIN_LOG", c.path.c_str(), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      digivas::AlgLogSession log;
      EXPECT_EQ(-1, log.write("FVEnrollBegin"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sentrova: the vein log " + c.path + " cannot be written (" +
                                                          c.reason + "); its lines are lost until it can\n");
  }
  // The file in the way is gone: the log can be written, and that is said once.
  std::remove((base + "/file").c_str());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    digivas::AlgLogSession log;
    EXPECT_EQ(0, log.write("FVEnrollBegin"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sentrova: the vein log " + base + "/file/FVAlg.log can be written again\n");
  unsetenv("SENTROVA_VEIN_LOG");
  std::system(("chmod -R u+w '" + base + "'; rm -rf '" + base + "'").c_str());
}
