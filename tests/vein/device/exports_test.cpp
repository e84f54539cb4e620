// The shared library's device exports end to end on the simulated reader chosen by setting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DigivasAlgorithms.h"
#include "DigivasDevice.h"

TEST(DeviceExports, SimulatedReaderFromSettings) {
  setenv("SENTROVA_VEIN_BACKEND", "sim", 1);
  kvlLib_Free();
  ASSERT_TRUE(kvlLib_Init());
  ASSERT_EQ(kvlLib_GetDevCount(), 1);
  ASSERT_TRUE(kvlLib_Open(kvlLib_GetDevCount() - 1));
  T_INFO info{};
  ASSERT_TRUE(kvlLib_GetInfo(&info));
  EXPECT_EQ(+info.tag, KVL_INFO_TAG);
  ASSERT_EQ(+info.rawWidth, 640);
  ASSERT_EQ(+info.rawHeight, 480);
  int32_t state = -1;
  ASSERT_TRUE(kvlLib_GetState(&state));
  EXPECT_EQ(state, KVL_FINGER_PLACED);

  const int32_t lights[8] = {63, 63, 63, 63, 63, 63, 63, 63};
  ASSERT_TRUE(kvlLib_SetBackLight(lights));
  ASSERT_TRUE(kvlLib_SetSensor(256, 32, 32, 32, 32));
  std::vector<uint8_t> raw(640 * 480), work(KVL_IMAGE_SIZE);
  const int32_t len = static_cast<int32_t>(raw.size());
  ASSERT_TRUE(kvlLib_Grab(raw.data(), &len));
  kvlLib_VGA2QVGA(raw.data(), work.data());
  int32_t hist[256];
  kvlLib_Histogram(work.data() + 60 * 320, hist, 120 * 320);
  const int32_t median = kvlLib_Average(hist, 120 * 320);
  EXPECT_GT(median, 20);  // a lit finger
  EXPECT_LT(median, 200);

  // The cipher exports share the library.
  std::vector<uint8_t> enc(KVL_IMAGE_SIZE), dec(KVL_IMAGE_SIZE);
  EXPECT_EQ(KVL_Encrypt(enc.data(), work.data(), KVL_IMAGE_SIZE), 0);
  EXPECT_EQ(KVL_Decrypt(dec.data(), enc.data(), KVL_IMAGE_SIZE), 0);
  EXPECT_EQ(dec, work);

  EXPECT_TRUE(kvlLib_Close());
  EXPECT_TRUE(kvlLib_Free());
  unsetenv("SENTROVA_VEIN_BACKEND");
}

// A malformed key or backend setting is refused with one line naming the setting and what it
// expects; the library then makes no device object and its cipher operations fail, instead
// of running on a key or backend nobody chose.
TEST(DeviceExports, MalformedSettingsAreRefused) {
  const std::string dir = std::getenv("SENTROVA_STATE_DIR") ? std::getenv("SENTROVA_STATE_DIR") : "/tmp";
  const std::string shortKey = dir + "/exports_test_short.key";
  if (std::FILE* f = std::fopen(shortKey.c_str(), "wb")) {
    std::fputs("0123456789abcdef", f);  // 16 bytes: neither 32 raw bytes nor 64 hex digits
    std::fclose(f);
  }
  const std::string fifo = dir + "/exports_test_fifo.key";  // a named pipe never hangs the library
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string value;
    bool keySetting;
  } cases[] = {
      {"SENTROVA_VEIN_KEY_FILE", fifo, true},
      {"SENTROVA_VEIN_KEY", "not-a-key", true},
      {"SENTROVA_VEIN_KEY", std::string(63, 'a'), true},
      {"SENTROVA_VEIN_KEY_FILE", dir + "/no-such.key", true},
      {"SENTROVA_VEIN_KEY_FILE", shortKey, true},
      {"SENTROVA_VEIN_BACKEND", "usb", false},
      {"SENTROVA_VEIN_BACKEND", "simulated", false},
  };
  std::vector<uint8_t> in(32, 7), out(32, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv("SENTROVA_VEIN_BACKEND", "sim", 1);
    // A key of its own for the backend cases: the default key's notice is not their line.
    if (!c.keySetting) setenv("SENTROVA_VEIN_KEY", std::string(64, 'a').c_str(), 1);
    setenv(c.name, c.value.c_str(), 1);
    kvlLib_Free();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kvlLib_Init());
    EXPECT_EQ(kvlLib_GetDevCount(), 0);
    const int32_t enc = KVL_Encrypt(out.data(), in.data(), 32);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.name), std::string::npos) << err;
    EXPECT_NE(err.find("expected"), std::string::npos) << err;
    EXPECT_EQ(err.find("not-a-key"), std::string::npos) << "the key value is not shown";
    EXPECT_EQ(enc, c.keySetting ? KVL_ERR_SETTING : 0);
    if (c.keySetting) {
      int32_t reserved = 0;
      void *t = nullptr, *i = nullptr;
      int32_t ts = 0, is = 0;
      const bool fingers[8] = {true};
      ASSERT_EQ(KVL_SetStruct(&t, &ts, &i, &is, fingers, 2), 0);  // making containers needs no key
      const uint8_t user[20] = {};
      EXPECT_EQ(KVL_Enroll(t, i, &reserved, user, 1, 1, 2, nullptr, T_INFO{}, 65), KVL_ERR_SETTING);
      KVL_ReleaseStruct(t, i);
    }
    unsetenv(c.name);
    unsetenv("SENTROVA_VEIN_KEY");
  }
  unsetenv("SENTROVA_VEIN_BACKEND");
  kvlLib_Free();
  std::remove(shortKey.c_str());
  ::unlink(fifo.c_str());
}

// SENTROVA_VEIN_BACKEND=sim with a simulator library that cannot be loaded: said once (the
// library is tried once, although both the start and the count look for a host), with a hint
// that names the path that was set rather than telling to set it.
TEST(DeviceExports, MissingSimulatorLibraryIsSaidOnceWithTheRightHint) {
  const std::string dir = std::getenv("SENTROVA_STATE_DIR") ? std::getenv("SENTROVA_STATE_DIR") : "/tmp";
  const std::string missing = dir + "/no-such-dir/libDigivasSim.so";
  const char* set = std::getenv("SENTROVA_VEIN_SIM_LIBRARY");
  const std::string saved = set ? set : "";
  setenv("SENTROVA_VEIN_BACKEND", "sim", 1);
  setenv("SENTROVA_VEIN_SIM_LIBRARY", missing.c_str(), 1);
  kvlLib_Free();
  testing::internal::CaptureStderr();
  const bool started = kvlLib_Init();
  const int32_t count = kvlLib_GetDevCount();
  kvlLib_Free();
  kvlLib_Init();
  const std::string err = testing::internal::GetCapturedStderr();
  kvlLib_Free();
  unsetenv("SENTROVA_VEIN_BACKEND");
  if (saved.empty())
    unsetenv("SENTROVA_VEIN_SIM_LIBRARY");
  else
    setenv("SENTROVA_VEIN_SIM_LIBRARY", saved.c_str(), 1);
  if (started) GTEST_SKIP() << "the simulator library was loaded earlier in this process";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("SENTROVA_VEIN_SIM_LIBRARY=" + missing + " could not be loaded"), std::string::npos) << err;
  EXPECT_NE(err.find("check that path"), std::string::npos) << err;
}
