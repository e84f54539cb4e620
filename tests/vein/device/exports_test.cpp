// The shared library's device exports end to end on the simulated reader chosen by setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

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
