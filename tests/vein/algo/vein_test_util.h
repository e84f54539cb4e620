#pragma once
// Helpers of the vein algorithm tests: hand-made vein maps and features, synthetic pictures.
#include <cstdint>
#include <cstring>
#include <vector>

#include "feature.h"
#include "synth_finger.h"

namespace vein_test {

using Map = std::vector<uint8_t>;  // 44 x 66 cells, 0/1

inline Map emptyMap() { return Map(digivas::kMapCells, 0); }

inline void fill(Map& m, int row0, int row1, int col0, int col1) {
  for (int r = row0; r <= row1; ++r)
    for (int c = col0; c <= col1; ++c) m[static_cast<size_t>(r * digivas::kMapCols + c)] = 1;
}

inline Map block(int row0, int row1, int col0, int col1) {
  Map m = emptyMap();
  fill(m, row0, row1, col0, col1);
  return m;
}

// The enciphered feature holding the two maps.
inline std::vector<uint8_t> featureOf(const Map& m1, const Map& m2) {
  uint8_t plain[digivas::kFeatureBytes];
  digivas::PackVeinMaps(m1.data(), m2.data(), plain);
  std::vector<uint8_t> f(digivas::kFeatureBytes);
  digivas::EncipherFeature(plain, f.data());
  return f;
}

// Sample `sample` of synthetic finger `identity` as a 320 x 240 picture.
inline std::vector<uint8_t> fingerPicture(uint64_t identity, int sample) {
  const digivas::synth::Finger finger(identity);
  const cv::Mat m = finger.sample(sample);
  return std::vector<uint8_t>(m.ptr<uint8_t>(0), m.ptr<uint8_t>(0) + m.total());
}

inline std::vector<uint8_t> featureOfPicture(const std::vector<uint8_t>& picture, int* rc = nullptr) {
  std::vector<uint8_t> f(digivas::kFeatureBytes, 0);
  const cv::Mat capture(240, 320, CV_8UC1, const_cast<uint8_t*>(picture.data()));
  const int r = digivas::ExtractVeinFeature(capture, f.data());
  if (rc) *rc = r;
  return f;
}

}  // namespace vein_test
