// Entry point of every test binary. The environment the build defines for its tests (its
// own state, scratch, model and data folders) is set here before any test runs, and every
// other setting of the system is cleared, so a test binary behaves the same under CTest,
// when run by hand and whatever its caller's environment holds; the sanitizers' options are
// their built-in defaults here, as the runtimes read them before main. Two settings are the
// caller's to give: the cap on the instruction sets (the test command runs the suite capped)
// and the stress tests' cycle count (a long run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(SENTROVA_TSAN)
#include <opencv2/core.hpp>
#endif

extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=" SENTROVA_SOURCE_DIR "/tests/tsan.supp";
}

int main(int argc, char** argv) {
  struct Entry {
    const char* name;
    const char* value;
  };
  static const Entry kEnvironment[] = {
#include "sentrova_test_env.inc"
  };
  static const char* const kCallers[] = {"SENTROVA_CPU_CAP", "SENTROVA_STRESS_CYCLES"};
  std::vector<std::string> stale;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    const std::string name(*e, size_t(eq - *e));
    bool keep = name.compare(0, 9, "SENTROVA_") != 0 && name != "XDG_STATE_HOME";
    for (const char* c : kCallers) keep = keep || name == c;
    if (!keep) stale.push_back(name);
  }
  for (const std::string& name : stale) ::unsetenv(name.c_str());
  for (const Entry& e : kEnvironment) ::setenv(e.name, e.value, 1);
#if defined(SENTROVA_TSAN)
  // OpenCV's thread pool is not instrumented: its parallel loops run in the caller.
  cv::setNumThreads(0);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
