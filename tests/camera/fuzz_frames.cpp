// Camera frames are outside input: a device (or a broken driver) may hand any bytes as a
// YUY2, UYVY or MJPEG frame of the negotiated size. Every frame converts within its
// buffers or is refused; a JPEG frame is decoded only when it declares that size.
//
// Input layout: byte 0 the format (0 YUY2, 1 UYVY, 2 MJPEG), bytes 1-2 the width and
// byte 3 the height (each 1..256), then the frame's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "graph/graph.h"
#include "graph/types.h"
#include "platform/jpeg.h"

using namespace lenslink::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!data || size < 4) return 0;
  const int format = data[0] % 3;
  const int width = 1 + ((data[1] | (data[2] << 8)) % 256);
  const int height = 1 + data[3];
  const uint8_t* frame = data + 4;
  const size_t length = size - 4;
  const size_t stride = dibStride(width, 24);
  // A guard row on each side shows any write outside the picture.
  std::vector<uint8_t> out(stride * static_cast<size_t>(height + 2), 0xA5);
  uint8_t* picture = out.data() + stride;
  if (format < 2) {
    // As the converter does: a packed frame shorter than the picture is dropped.
    if (length < static_cast<size_t>(width) * 2 * static_cast<size_t>(height)) return 0;
    if (format == 0)
      yuy2ToBgrBottomUp(frame, width, height, picture, stride);
    else
      uyvyToBgrBottomUp(frame, width, height, picture, stride);
  } else {
    const bool ok = decodeJpegBottomUp(frame, length, width, height, picture, stride);
    int w = 0, h = 0;
    if (ok && !(platform::jpegFrameSize(frame, length, w, h) && w == width && h == height)) std::abort();
  }
  for (size_t i = 0; i < stride; ++i)
    if (out[i] != 0xA5 || out[out.size() - 1 - i] != 0xA5) std::abort();
  return 0;
}
