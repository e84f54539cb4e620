#include "Snaplane.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace {

std::mutex g_mu;
size_t g_next = 0;

std::vector<std::filesystem::path> stills() {
  std::vector<std::filesystem::path> out;
  std::string dir = platform::setting("SENTROVA_STILL_DIR");
  if (dir.empty()) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" {

SNAPLANE_API int32_t Snaplane_StillCameraUsable(int32_t /*flag*/) { return stills().empty() ? 0 : 1; }

SNAPLANE_API int32_t Snaplane_ReadStill(uint8_t* buffer, int32_t* length) {
  if (!buffer || !length || *length <= 0) {
    if (length) *length = 0;
    return -1;
  }
  const int32_t capacity = *length;
  *length = 0;
  auto files = stills();
  if (files.empty()) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  const auto& path = files[g_next++ % files.size()];
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0 || size > capacity) return -1;
  in.seekg(0);
  in.read(reinterpret_cast<char*>(buffer), size);
  if (in.gcount() != size) return -1;
  *length = static_cast<int32_t>(size);
  return 0;
}

}  // extern "C"
