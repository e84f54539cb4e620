// The camera library in a program that does not link the virtual cameras: they stay out of
// the process until SENTROVA_VIRTUAL_CAMERAS names a configuration, then the virtual-camera
// library is loaded beside the camera library and its cameras are listed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Lenslink.h"

namespace {

bool virtualLibraryLoaded() {
  void* h = dlopen(LENSLINK_VIRTUAL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(VirtualCameraLibrary, LoadedOnlyWhenTheSettingNamesCameras) {
  setenv("SENTROVA_V4L2_CAMERAS", "0", 1);
  unsetenv("SENTROVA_VIRTUAL_CAMERAS");
  EXPECT_EQ(QUVO_EnumSysCameraDev(), 0);
  EXPECT_FALSE(virtualLibraryLoaded());

  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/lenslink-loaded-cameras.json";
  {
    std::ofstream out(path);
    out << R"({"cameras": [{"friendlyName": "Loaded", "vid": "0c45", "pid": "64ab", "extensionUnit": "visible",
                            "pacing": "stepped"}]})";
  }
  setenv("SENTROVA_VIRTUAL_CAMERAS", path.c_str(), 1);
  ASSERT_EQ(QUVO_EnumSysCameraDev(), 1);
  EXPECT_TRUE(virtualLibraryLoaded());
  CameraDevPro r{};
  ASSERT_EQ(QUVO_GetSpecialCamPro(0, &r), 0);
  EXPECT_EQ(std::u16string(r.szFriendlyName), u"Loaded");
  EXPECT_EQ(r.bNirCamera, 0);
  std::remove(path.c_str());
}

}  // namespace
