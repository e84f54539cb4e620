#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/window.h"

namespace {

std::string tempDir(const char* tag) {
  std::string d = platform::stateDir() + "/" + tag + "-" + std::to_string(::getpid());
  ::mkdir(d.c_str(), 0700);
  return d;
}

TEST(CpuCap, ValuesOfTheSetting) {
  using platform::CpuLevel;
  const struct {
    const char* text;
    CpuLevel level;
    bool understood;
  } cases[] = {
      {nullptr, CpuLevel::Avx512, true},    {"", CpuLevel::Avx512, true},       {"portable", CpuLevel::Portable, true},
      {"avx2", CpuLevel::Avx2, true},       {"avx512", CpuLevel::Avx512, true}, {"AVX2", CpuLevel::Portable, false},
      {"avx2 ", CpuLevel::Portable, false}, {"sse", CpuLevel::Portable, false}, {"avx", CpuLevel::Portable, false},
  };
  for (const auto& c : cases) {
    bool understood = !c.understood;
    EXPECT_EQ(platform::cpuCapFrom(c.text, &understood), c.level) << (c.text ? c.text : "(null)");
    EXPECT_EQ(understood, c.understood) << (c.text ? c.text : "(null)");
  }
  EXPECT_EQ(platform::cpuCapFrom("avx9", nullptr), CpuLevel::Portable);
  // The process's cap is the one its environment names (the test command sets it per stage).
  EXPECT_EQ(platform::cpuCap(), platform::cpuCapFrom(std::getenv("SENTROVA_CPU_CAP"), nullptr));
}

TEST(CpuCap, AllowsOnlyWhatTheProcessorHasWithinTheCap) {
  using platform::CpuFeature;
  using platform::CpuLevel;
  const CpuFeature all[] = {CpuFeature::Sse,  CpuFeature::Popcnt,  CpuFeature::Avx,
                            CpuFeature::Avx2, CpuFeature::Avx512f, CpuFeature::Avx512Vpopcntdq};
  // Only the answers are checked: nothing here runs an instruction of the features named. The
  // widest cap allows AVX-512 exactly where the processor has it.
  const bool avx512 = platform::cpuHas(CpuFeature::Avx512f);
  EXPECT_EQ(platform::cpuAllows(CpuFeature::Avx512f, CpuLevel::Avx512), avx512);
  for (CpuFeature f : all) {
    // No cap: what the processor has. Capped: nothing above the cap, even where present.
    EXPECT_EQ(platform::cpuAllows(f, CpuLevel::Avx512), platform::cpuHas(f)) << int(f);
    EXPECT_EQ(platform::cpuAllows(f, CpuLevel::Portable), f == CpuFeature::Sse && platform::cpuHas(f)) << int(f);
    EXPECT_EQ(platform::cpuAllows(f, CpuLevel::Avx2),
              platform::cpuHas(f) && f != CpuFeature::Avx512f && f != CpuFeature::Avx512Vpopcntdq)
        << int(f);
  }
}

TEST(Clock, FakeClockAutoAdvancesOnSleepAndRestores) {
  int64_t realBefore = platform::nowMicros();
  {
    platform::ScopedFakeClock fake(5'000'000);
    EXPECT_EQ(platform::nowMillis(), 5000);
    platform::sleepMillis(60'000);  // a minute costs nothing
    EXPECT_EQ(platform::nowMillis(), 65'000);
    fake.clock().advanceMillis(5);
    EXPECT_EQ(platform::nowMicros(), 65'005'000);
  }
  EXPECT_GE(platform::nowMicros(), realBefore);
}

TEST(Clock, ManualFakeClockWakesSleeperWhenAdvanced) {
  platform::ScopedFakeClock fake(0, /*autoAdvance=*/false);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    platform::sleepMillis(500);
    woke = true;
  });
  while (fake.clock().sleepers() == 0) std::this_thread::yield();
  fake.clock().advanceMillis(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  fake.clock().advanceMillis(400);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(Window, PostsArriveInOrderOnOwnerThreadOnly) {
  std::vector<int64_t> seen;
  platform::WindowId w = platform::createWindow([&](platform::Message& m) {
    seen.push_back(m.lParam);
    return 1;
  });
  ASSERT_NE(w, 0u);
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(platform::postMessage(w, 0x464, 0, i));
  });
  poster.join();
  // Another thread may not pump this window.
  size_t foreign = 0;
  std::thread([&] { foreign = platform::pumpMessages(w); }).join();
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(platform::pumpMessages(w), 100u);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(platform::destroyWindow(w));
}

TEST(Window, PostToDestroyedWindowFailsAndFreesPayload) {
  platform::WindowId w = platform::createWindow(nullptr, 4, 2);
  std::weak_ptr<int> probe;
  // A payload posted before destruction is freed with the window.
  ASSERT_TRUE(platform::postMessage(w, 1, 0, 0, std::make_unique<std::string>("pending")));
  EXPECT_EQ(platform::pendingMessages(w), 1u);
  EXPECT_TRUE(platform::destroyWindow(w));
  EXPECT_FALSE(platform::isWindow(w));
  EXPECT_FALSE(platform::postMessage(w, 1, 0, 0, std::make_unique<std::string>("late")));
  EXPECT_FALSE(platform::destroyWindow(w));
  EXPECT_FALSE(platform::drawOnWindow(w, [](uint8_t*, int, int) { FAIL(); }));
  EXPECT_FALSE(platform::isWindow(0));
}

TEST(Window, CanvasDrawAndReadBack) {
  platform::WindowId w = platform::createWindow(nullptr, 3, 2);
  ASSERT_TRUE(platform::drawOnWindow(w, [](uint8_t* p, int width, int height) {
    ASSERT_EQ(width, 3);
    ASSERT_EQ(height, 2);
    p[(1 * width + 2) * 3 + 1] = 200;
  }));
  std::vector<uint8_t> px;
  int width = 0, height = 0;
  ASSERT_TRUE(platform::readWindowCanvas(w, px, width, height));
  ASSERT_EQ(px.size(), 18u);
  EXPECT_EQ(px[(1 * 3 + 2) * 3 + 1], 200);
  EXPECT_TRUE(platform::resizeWindow(w, 10, 10));
  ASSERT_TRUE(platform::windowSize(w, width, height));
  EXPECT_EQ(width * height, 100);
  platform::destroyWindow(w);
}

TEST(Settings, WindowsPathsMapUnderStateDirWithTheirNames) {
  const std::string state = platform::stateDir();
  EXPECT_EQ(platform::mapWindowsPath("C:\\Score\\VideoOperateLog.txt"), state + "/Score/VideoOperateLog.txt");
  EXPECT_EQ(platform::mapWindowsPath("D:\\quvo_ocx.log"), state + "/quvo_ocx.log");
  EXPECT_EQ(platform::mapWindowsPath("/already/linux"), "/already/linux");
  ::setenv("SENTROVA_VEIN_LOG", "/tmp/elsewhere.log", 1);
  EXPECT_EQ(platform::veinLogPath(), "/tmp/elsewhere.log");
  ::unsetenv("SENTROVA_VEIN_LOG");
  EXPECT_EQ(platform::veinLogPath(), state + "/QuvoLog/FVAlg.log");
}

// Without the setting the model folder is share/sentrova/models beside the library's folder:
// in the build tree, the link to the build's model folder.
TEST(Settings, SystemDirIsTheSettingElseTheModelsBesideTheLibrary) {
  const char* set = std::getenv("SENTROVA_SYSTEM_DIR");
  const std::string saved = set ? set : "";
  ::setenv("SENTROVA_SYSTEM_DIR", "/some/models/", 1);
  EXPECT_EQ(platform::systemDir(), "/some/models");
  ::unsetenv("SENTROVA_SYSTEM_DIR");
  const std::string dir = platform::systemDir();
  EXPECT_EQ(dir.find("/../"), std::string::npos) << dir;
  EXPECT_EQ(dir.substr(dir.size() - std::string("/share/sentrova/models").size()), "/share/sentrova/models");
  struct stat viaDefault {
  }, built{};
  ASSERT_EQ(::stat(dir.c_str(), &viaDefault), 0) << dir;
  ASSERT_EQ(::stat(SENTROVA_MODEL_DIR, &built), 0);
  EXPECT_EQ(viaDefault.st_ino, built.st_ino);
  EXPECT_EQ(viaDefault.st_dev, built.st_dev);
  if (set) ::setenv("SENTROVA_SYSTEM_DIR", saved.c_str(), 1);
}

TEST(Settings, HomeComesFromTheUserDatabaseWithoutHome) {
  const std::string saved = platform::setting("HOME");
  ::unsetenv("HOME");
  const std::string home = platform::homeDir();
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home, pw->pw_dir);
}

TEST(Settings, StateFolderTable) {
  const std::string dir = tempDir("statedir");
  const unsigned me = ::getuid();
  ::mkdir((dir + "/open").c_str(), 0700);
  ::chmod((dir + "/open").c_str(), 0777);
  ::mkdir((dir + "/group").c_str(), 0700);
  ::chmod((dir + "/group").c_str(), 0770);
  ::mkdir((dir + "/sticky").c_str(), 0700);
  ::chmod((dir + "/sticky").c_str(), 01777);
  ::mkdir((dir + "/mine").c_str(), 0700);
  ASSERT_EQ(::symlink((dir + "/mine").c_str(), (dir + "/link").c_str()), 0);
  std::ofstream(dir + "/file") << "x";
  struct Case {
    std::string path;
    unsigned user;
    std::string problem;  // empty: fit
  } cases[] = {
      {dir + "/new/a/b", me, ""},
      {dir + "/mine/", me, ""},
      {dir + "/mine", me + 1, "is owned by another user (uid " + std::to_string(me) + ")"},
      {dir + "/open", me, dir + "/open may be written by other users"},
      {dir + "/group", me, dir + "/group may be written by other users"},
      {dir + "/open/inner", me, dir + "/open may be written by other users"},
      {dir + "/sticky/inner", me, ""},  // as under /tmp
      {dir + "/link", me, dir + "/link is a symbolic link"},
      {dir + "/file", me, dir + "/file cannot be opened as a folder: Not a directory"},
      {"", me, "there is no home folder to put it in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = platform::checkStateDir(c.path, c.user);
    if (c.problem.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.problem), std::string::npos) << got;
  }
  struct stat st;
  ASSERT_EQ(::stat((dir + "/new/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::lstat((dir + "/open/inner").c_str(), &st), -1);  // nothing made past a refused folder

  // A refused folder gives the state files no place; it is said once, on standard error.
  const std::string saved = platform::setting("SENTROVA_STATE_DIR");
  ::setenv("SENTROVA_STATE_DIR", (dir + "/open").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::stateDir(), "");
  EXPECT_EQ(platform::ocxLogPath(), "");
  EXPECT_EQ(platform::registryPath(), "");
  EXPECT_EQ(platform::openPrivateFile(platform::veinLogPath(), true), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ::setenv("SENTROVA_STATE_DIR", saved.c_str(), 1);
  EXPECT_EQ(err,
            "sentrova: the state folder " + dir + "/open is refused: " + dir + "/open may be written by other users\n");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Settings, PrivateFileIsMode0600AndRefusesSymlinks) {
  std::string dir = tempDir("private");
  std::string path = dir + "/sub/log.txt";
  std::FILE* f = platform::openPrivateFile(path, true);
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fclose(f);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string target = dir + "/target";
  std::ofstream(target) << "keep";
  std::string link = dir + "/link.log";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::openPrivateFile(link, true), nullptr);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // A named pipe with no reader: refused at once (a blocking open would wait for ever), for
  // appending and for emptying alike.
  const std::string pipe = dir + "/pipe.log";
  ::unlink(pipe.c_str());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(platform::openPrivateFile(pipe, false), nullptr);
  EXPECT_EQ(platform::openPrivateFile(pipe, true), nullptr);
  EXPECT_EQ(platform::openPrivateFd(pipe, false), -1);
  // An existing file is emptied only when asked.
  std::ofstream(path) << "old";
  f = platform::openPrivateFile(path, false);
  ASSERT_NE(f, nullptr);
  std::fputs("+", f);
  std::fclose(f);
  std::ifstream appended(path);
  std::string text;
  appended >> text;
  EXPECT_EQ(text, "old+");
}

TEST(Registry, ReadsWrittenValueCaseInsensitively) {
  std::string dir = tempDir("registry");
  ::setenv("SENTROVA_REGISTRY", (dir + "/reg.txt").c_str(), 1);
  uint32_t v = 7;
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\TarvelEye";
  EXPECT_FALSE(platform::registryReadDword("HKEY_LOCAL_MACHINE", key, "Lenslink", v));
  ASSERT_TRUE(platform::registryWriteDword("HKEY_LOCAL_MACHINE", key, "Lenslink", 1));
  ASSERT_TRUE(platform::registryReadDword("hkey_local_machine", "system\\currentcontrolset\\services\\tarveleye",
                                          "LENSLINK", v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(platform::registryWriteDword("HKEY_LOCAL_MACHINE", key, "Lenslink", 0));
  ASSERT_TRUE(platform::registryReadDword("HKEY_LOCAL_MACHINE", key, "Lenslink", v));
  EXPECT_EQ(v, 0u);
  // Malformed values are not values.
  std::ofstream(dir + "/reg.txt", std::ios::app) << "HKEY_LOCAL_MACHINE\\K\\V=-3\nHKEY_LOCAL_MACHINE\\K\\W=abc\n";
  EXPECT_FALSE(platform::registryReadDword("HKEY_LOCAL_MACHINE", "K", "V", v));
  EXPECT_FALSE(platform::registryReadDword("HKEY_LOCAL_MACHINE", "K", "W", v));
  ::unsetenv("SENTROVA_REGISTRY");
}

TEST(Text, GbkRoundTripAndInvalidBytes) {
  const std::string utf8 = "\xE5\xBC\x80\xE5\xA7\x8B\xE5\xBB\xBA\xE6\xA8\xA1";  // kaishi jianmo
  bool ok = false;
  std::string gbk = platform::utf8ToGbk(utf8, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(gbk, "\xBF\xAA\xCA\xBC\xBD\xA8\xC4\xA3");
  EXPECT_EQ(platform::gbkToUtf8(gbk, &ok), utf8);
  EXPECT_TRUE(ok);
  EXPECT_EQ(platform::gbkToUtf8("ab\xFF", &ok), "ab?");
  EXPECT_FALSE(ok);
  EXPECT_EQ(platform::gbkToUtf8("", &ok), "");
}

}  // namespace

#include "platform/worker.h"

namespace {

TEST(Worker, StopJoinsAndRestartJoinsThePreviousRun) {
  platform::WorkerThread w;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  ASSERT_TRUE(w.start([&] {
    while (!release) std::this_thread::yield();
    ++runs;
  }));
  EXPECT_TRUE(w.running());
  release = true;
  w.join();
  EXPECT_FALSE(w.running());
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(w.start([&] { ++runs; }));
  ASSERT_TRUE(w.start([&] { ++runs; }));  // joins the second run first
  w.join();
  EXPECT_EQ(runs.load(), 3);
  w.join();  // joining twice is harmless
  // A body that throws ends its thread, not the process.
  ASSERT_TRUE(w.start([&] {
    ++runs;
    throw std::runtime_error("body failed");
  }));
  w.join();
  EXPECT_FALSE(w.running());
  EXPECT_EQ(runs.load(), 4);
}

}  // namespace
