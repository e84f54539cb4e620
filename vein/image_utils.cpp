// Image utilities for raw reader pictures (8-bit grey, rows top-down, row length = width).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DigivasDevice.h"

namespace {

constexpr int kQvgaWidth = 320;
constexpr int kQvgaHeight = 240;
// Largest picture kvlLib_Enhance accepts (width x height); keeps its work buffers bounded.
constexpr int64_t kEnhanceMaxPixels = int64_t(1) << 26;

}  // namespace

extern "C" {

DIGIVAS_API void kvlLib_VGA2QVGA(const uint8_t* src, uint8_t* dst) {
  if (src == nullptr || dst == nullptr) return;
  constexpr int sw = 640;
  for (int y = 0; y < kQvgaHeight; ++y) {
    const uint8_t* r0 = src + static_cast<size_t>(2 * y) * sw;
    const uint8_t* r1 = r0 + sw;
    uint8_t* out = dst + static_cast<size_t>(y) * kQvgaWidth;
    for (int x = 0; x < kQvgaWidth; ++x)
      out[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) / 4);
  }
}

DIGIVAS_API void kvlLib_SXGA2QVGA(const uint8_t* src, uint8_t* dst) {
  if (src == nullptr || dst == nullptr) return;
  constexpr int sw = 1280;
  for (int y = 0; y < kQvgaHeight; ++y) {
    // The middle 960 rows: of each 4 x 4 cell its first two rows and two middle columns.
    const uint8_t* r0 = src + static_cast<size_t>(4 * y + 32) * sw;
    const uint8_t* r1 = r0 + sw;
    uint8_t* out = dst + static_cast<size_t>(y) * kQvgaWidth;
    for (int x = 0; x < kQvgaWidth; ++x)
      out[x] = static_cast<uint8_t>((r0[4 * x + 1] + r0[4 * x + 2] + r1[4 * x + 1] + r1[4 * x + 2]) / 4);
  }
}

DIGIVAS_API void kvlLib_Segment(const uint8_t* src, uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (src == nullptr || dst == nullptr) return;
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return;
  if (int64_t(x) + width > kQvgaWidth || int64_t(y) + height > kQvgaHeight) return;
  for (int32_t r = 0; r < height; ++r)
    std::memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<size_t>(y + r) * kQvgaWidth + x, width);
}

DIGIVAS_API void kvlLib_Histogram(const uint8_t* data, int32_t hist[256], int32_t length) {
  if (data == nullptr || hist == nullptr) return;
  std::memset(hist, 0, 256 * sizeof(int32_t));
  for (int32_t i = 0; i < length; ++i) ++hist[data[i]];
}

DIGIVAS_API int32_t kvlLib_Average(const int32_t hist[256], int32_t total) {
  if (hist == nullptr) return 0;
  const int64_t half = total / 2;
  int64_t sum = 0;
  for (int level = 0; level < 256; ++level) {
    sum += hist[level];
    if (sum >= half) return level;
  }
  return 0;
}

DIGIVAS_API int32_t kvlLib_Dynamic(const uint8_t* data, int32_t length, int32_t level) {
  if (data == nullptr || length <= 0) return 0;
  int64_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += std::llabs(int64_t(data[i]) - level);
  return static_cast<int32_t>(sum / length);
}

DIGIVAS_API void kvlLib_Bayer(const uint8_t* data, int32_t width, int32_t height, int32_t* m00, int32_t* m01,
                              int32_t* m10, int32_t* m11) {
  // The 32 x 32 window must lie inside the picture.
  if (data == nullptr || width < 32 || height < 32) return;
  if (m00 == nullptr || m01 == nullptr || m10 == nullptr || m11 == nullptr) return;
  const int top = (height - 32) / 2, left = (width - 32) / 2;
  int32_t sums[2][2] = {{0, 0}, {0, 0}};
  for (int r = 0; r < 32; ++r) {
    const uint8_t* row = data + static_cast<size_t>(top + r) * width + left;
    for (int c = 0; c < 32; ++c) sums[r & 1][c & 1] += row[c];
  }
  *m00 = sums[0][0] / 256;
  *m01 = sums[0][1] / 256;
  *m10 = sums[1][0] / 256;
  *m11 = sums[1][1] / 256;
}

DIGIVAS_API void kvlLib_Enhance(uint8_t* image, int32_t width, int32_t height) {
  if (image == nullptr || height <= 32 || width <= 32) return;
  if (int64_t(width) * height > kEnhanceMaxPixels) return;
  // Block sums from an integral image of the input as it was before the call.
  const size_t w1 = static_cast<size_t>(width) + 1;
  std::vector<int64_t> sat(w1 * (static_cast<size_t>(height) + 1), 0);
  for (int y = 0; y < height; ++y) {
    int64_t row = 0;
    for (int x = 0; x < width; ++x) {
      row += image[static_cast<size_t>(y) * width + x];
      sat[(y + 1) * w1 + x + 1] = sat[y * w1 + x + 1] + row;
    }
  }
  auto box = [&](int y0, int x0, int size) {
    const int y1 = y0 + size, x1 = x0 + size;
    return sat[y1 * w1 + x1] - sat[y0 * w1 + x1] - sat[y1 * w1 + x0] + sat[y0 * w1 + x0];
  };
  std::vector<uint8_t> out(image, image + static_cast<size_t>(width) * height);
  for (int y = 16; y < height - 16; ++y) {
    for (int x = 16; x < width - 16; ++x) {
      const int n = static_cast<int>(box(y - 8, x - 8, 16) / 256);
      const int m = static_cast<int>(box(y - 2, x - 2, 4) / 16);
      const int v = (128 - n) / 4 + 5 * m - 4 * n;  // C++ division truncates towards zero
      out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v & 0xFF);
    }
  }
  std::memcpy(image, out.data(), out.size());
}

}  // extern "C"
