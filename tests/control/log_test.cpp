#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SentrovaCtrl.h"
#include "log.h"

using namespace sentrova;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string(std::getenv("SENTROVA_STATE_DIR")) + "/log-test-" + std::to_string(::getpid()) + ".log";
    ::setenv("SENTROVA_OCX_LOG", path_.c_str(), 1);
    ReleaseLogFile();
  }
  void TearDown() override {
    ReleaseLogFile();
    ::unsetenv("SENTROVA_OCX_LOG");
    ::unlink(path_.c_str());
  }
  std::vector<std::string> lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  std::string path_;
};

TEST_F(LogTest, TwoThreadsWriteWholeLines) {
  const int kLines = 2000;
  auto writer = [](char c) {
    for (int i = 0; i < kLines; ++i) LogText(std::string(100, c) + std::to_string(i));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 2u * kLines);
  std::set<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    want.insert(std::string(100, 'a') + std::to_string(i));
    want.insert(std::string(100, 'b') + std::to_string(i));
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, NewControlAfterDestroyStartsAnEmptyLog) {
  {
    CSentrovaCtrl ctrl;
    LogLine("first %d", 1);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"first 1"});
  CSentrovaCtrl again;
  LogText("second");
  EXPECT_EQ(lines(), std::vector<std::string>{"second"});
}

TEST_F(LogTest, SymlinkedLogIsNotFollowed) {
  std::string target = path_ + ".target";
  std::ofstream(target) << "precious\n";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LogText("goes to standard error");
  LogText("and so does this");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "sentrova: the log file " + path_ + " cannot be opened (" + std::strerror(ELOOP) +
                     "); the log goes to standard error\ngoes to standard error\nand so does this\n");
  std::ifstream in(target);
  std::string l;
  std::getline(in, l);
  EXPECT_EQ(l, "precious");
  ReleaseLogFile();
  ::unlink(target.c_str());
}

TEST_F(LogTest, NamedPipeAtTheLogPathDoesNotHold) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  LogText("no reader");  // would wait for a reader for ever if the pipe were opened
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot be opened"), std::string::npos) << err;
  EXPECT_NE(err.find("\nno reader\n"), std::string::npos) << err;
}

// A folder nobody may create a file in: a 0500 folder, or /sys for root (who ignores modes).
std::string ReadOnlyFolder(const std::string& base) {
  if (::geteuid() == 0) return "/sys";
  const std::string dir = base + ".ro";
  ::mkdir(dir.c_str(), 0500);
  return dir;
}

// A line that cannot be written is said once on standard error, naming the file and why, and
// once more when lines can be written again; the writer goes on throughout.
TEST_F(LogTest, WriteFailureIsSaidOnceAndItsRecoveryOnce) {
  // No space: every line fails, one report.
  LogFile full;
  full.path = "/dev/full";
  full.file = std::fopen("/dev/full", "w");
  ASSERT_NE(full.file, nullptr);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) WriteLogLine("lost " + std::to_string(i), &full);
  std::fclose(full.file);
  // The same path written again (here: a regular file opened under its name).
  full.file = std::fopen(path_.c_str(), "w");
  ASSERT_NE(full.file, nullptr);
  WriteLogLine("kept", &full);
  WriteLogLine("kept too", &full);
  std::fclose(full.file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sentrova: the log file /dev/full cannot be written (" +
                                                        std::string(std::strerror(ENOSPC)) +
                                                        "); its lines are lost until it can\n"
                                                        "sentrova: the log file /dev/full can be written again\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"kept", "kept too"}));

  // A log in a folder it cannot be made in: said when it is opened (the lines follow on
  // standard error); a later log at a usable path says it recovered.
  const std::string folder = ReadOnlyFolder(path_);
  const std::string denied = folder + "/quvo_ocx.log";
  ::setenv("SENTROVA_OCX_LOG", denied.c_str(), 1);
  ReleaseLogFile();
  testing::internal::CaptureStderr();
  LogText("on standard error");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "sentrova: the log file " + denied + " cannot be opened (" + std::strerror(EACCES) +
                     "); the log goes to standard error\non standard error\n");
  if (folder != "/sys") ::rmdir(folder.c_str());
}

}  // namespace
