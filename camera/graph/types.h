#pragma once
// Basic vocabulary of the capture-graph layer: result codes in the COM style (negative is
// failure), media types with a video-info format block, and samples.
#include <cstddef>
#include <cstdint>
#include <string>

namespace lenslink::graph {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_PROP_ID_UNSUPPORTED = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT E_DEVICE_NOT_CONNECTED = static_cast<HRESULT>(0x8007048Fu);
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025Fu);
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022Au);
constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80040224u);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227u);
constexpr HRESULT VFW_S_DUPLICATE_NAME = static_cast<HRESULT>(0x0004022Du);

inline bool failed(HRESULT hr) { return hr < 0; }
inline bool succeeded(HRESULT hr) { return hr >= 0; }

// Graph event codes.
constexpr int32_t EC_COMPLETE = 0x01;
constexpr int32_t EC_ERRORABORT = 0x03;
constexpr int32_t EC_DEVICE_LOST = 0x1F;

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

enum class MajorType : uint8_t { None, Video, Interleaved };
enum class SubType : uint8_t { None, RGB24, UYVY, YUY2, MJPG, GREY };
enum class FormatType : uint8_t { None, VideoInfo, Other };

const char* subTypeName(SubType s);
bool parseSubType(const std::string& text, SubType& out);

// Same layout as the Windows BITMAPINFOHEADER.
struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "BITMAPINFOHEADER layout");

struct VideoInfoHeader {
  int32_t rcSource[4] = {0, 0, 0, 0};
  int32_t rcTarget[4] = {0, 0, 0, 0};
  uint32_t dwBitRate = 0;
  uint32_t dwBitErrorRate = 0;
  int64_t AvgTimePerFrame = 0;  // 100 ns units
  BitmapInfoHeader bmiHeader;
};

// A media type. The format block is held by value; cbFormat tells whether it is present
// (FreeMediaType sets it to 0).
struct MediaType {
  MajorType majortype = MajorType::None;
  SubType subtype = SubType::None;
  FormatType formattype = FormatType::None;
  uint32_t cbFormat = 0;
  VideoInfoHeader format;

  const BitmapInfoHeader& bmi() const { return format.bmiHeader; }
  BitmapInfoHeader& bmi() { return format.bmiHeader; }
  bool hasVideoInfo() const { return formattype == FormatType::VideoInfo && cbFormat >= sizeof(VideoInfoHeader); }
};

// Row stride of a DIB of this width and bit depth (rows padded to 4 bytes).
inline uint32_t dibStride(int32_t width, int32_t bitCount) {
  if (width <= 0 || bitCount <= 0) return 0;
  return ((static_cast<uint32_t>(bitCount) * static_cast<uint32_t>(width) + 31u) / 32u) * 4u;
}

// A video media type of `subtype` and size, with the frame interval in 100 ns units.
// RGB24 is bottom-up when height > 0; packed 4:2:2 and MJPG carry their FOURCC.
MediaType makeVideoType(SubType subtype, int32_t width, int32_t height, int64_t avgTimePerFrame);
// Frees the format block (the layer's FreeMediaType).
void freeMediaType(MediaType& mt);

std::string describe(const MediaType& mt);

// One frame travelling down the graph.
struct Sample {
  const uint8_t* data = nullptr;
  size_t length = 0;
  int64_t time = 0;  // 100 ns units since the graph started running
};

}  // namespace lenslink::graph
