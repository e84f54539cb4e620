#pragma once
// Writers of the liveness model files (little-endian cascade and vector formats).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nictora_tools {

struct WeakOut {
  int32_t feature;
  std::vector<double> table;  // 64 or 256 entries
};
struct StageOut {
  double threshold;
  std::vector<WeakOut> weak;
};

inline void putI32(std::vector<uint8_t>& b, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(u >> (8 * i)));
}
inline void putF64(std::vector<uint8_t>& b, double v) {
  uint64_t u;
  static_assert(sizeof u == sizeof v, "double");
  __builtin_memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(u >> (8 * i)));
}

inline std::vector<uint8_t> CascadeBytes(const std::vector<StageOut>& stages) {
  std::vector<uint8_t> b;
  putI32(b, int32_t(stages.size()));
  for (const StageOut& s : stages) {
    putI32(b, int32_t(s.weak.size()));
    putF64(b, s.threshold);
    for (const WeakOut& w : s.weak) {
      putI32(b, w.feature);
      b.push_back(uint8_t(w.table.size() - 1));
      for (double t : w.table) putF64(b, t);
    }
  }
  return b;
}

inline std::vector<uint8_t> VectorBytes(const std::vector<double>& v) {
  std::vector<uint8_t> b;
  putI32(b, int32_t(v.size()));
  for (double x : v) putF64(b, x);
  return b;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace nictora_tools
