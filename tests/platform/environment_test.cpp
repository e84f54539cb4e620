// The test binaries' start clears the caller's settings of the system and sets the build's
// own (tests/test_main.cpp). The suite runs this binary once more with stray settings in
// its environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(TestEnvironment, CallersSettingsGiveWayToTheBuilds) {
  for (const char* stray : {"SENTROVA_VEIN_BACKEND", "SENTROVA_VIRTUAL_CAMERAS", "SENTROVA_VEIN_KEY", "XDG_STATE_HOME"})
    EXPECT_EQ(std::getenv(stray), nullptr) << stray;
  const char* state = std::getenv("SENTROVA_STATE_DIR");
  ASSERT_NE(state, nullptr);
  EXPECT_NE(std::string(state), "/nonexistent/state");
  const char* models = std::getenv("SENTROVA_SYSTEM_DIR");
  ASSERT_NE(models, nullptr);
  EXPECT_EQ(std::string(models), SENTROVA_MODEL_DIR);
}

}  // namespace
