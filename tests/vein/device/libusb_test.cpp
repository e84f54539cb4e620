// The libusb backend without a reader attached: counts nothing, opens nothing, fails cleanly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "DigivasDevice.h"
#include "reader.h"

namespace {

struct IdsGuard {
  explicit IdsGuard(const char* ids) {
    setenv("SENTROVA_VEIN_USB_IDS", ids, 1);
    setenv("SENTROVA_VEIN_BACKEND", "libusb", 1);
  }
  ~IdsGuard() {
    unsetenv("SENTROVA_VEIN_USB_IDS");
    unsetenv("SENTROVA_VEIN_BACKEND");
    kvlLib_Free();
  }
};

}  // namespace

TEST(LibusbBackend, NoReaderAttached) {
  for (const char* ids : {"ffff:fffe", "ffff:fffe,fffe:ffff", "", "zz:yy,04b4", ";;,"}) {
    SCOPED_TRACE(ids);
    IdsGuard guard(ids);
    auto host = digivas::makeLibusbHost();
    if (!host) GTEST_SKIP() << "libusb cannot start here";
    EXPECT_EQ(host->deviceCount(), 0);
    EXPECT_EQ(host->open(0), nullptr);
    EXPECT_EQ(host->open(-1), nullptr);
    EXPECT_EQ(host->open(300), nullptr);
    EXPECT_FALSE(host->resetPort(0));
  }
}

TEST(LibusbBackend, ExportsWithoutAReader) {
  IdsGuard guard("ffff:fffe");
  kvlLib_Free();
  if (!digivas::makeLibusbHost()) GTEST_SKIP() << "libusb cannot start here";
  EXPECT_TRUE(kvlLib_Init());
  EXPECT_EQ(kvlLib_GetDevCount(), 0);
  EXPECT_FALSE(kvlLib_Open(0));
  T_INFO info{};
  EXPECT_FALSE(kvlLib_GetInfo(&info));
  int32_t len = 16;
  uint8_t buf[16];
  EXPECT_FALSE(kvlLib_Grab(buf, &len));
  EXPECT_TRUE(kvlLib_Close());
  EXPECT_TRUE(kvlLib_Free());
}

TEST(LibusbBackend, NoBackendMeansNoDeviceObject) {
  setenv("SENTROVA_VEIN_BACKEND", "none", 1);
  kvlLib_Free();
  EXPECT_FALSE(kvlLib_Init());
  EXPECT_EQ(kvlLib_GetDevCount(), 0);
  EXPECT_FALSE(kvlLib_Open(0));
  EXPECT_TRUE(kvlLib_Free());
  unsetenv("SENTROVA_VEIN_BACKEND");
}
