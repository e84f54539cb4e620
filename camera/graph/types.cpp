#include "graph/types.h"

#include <cstdlib>
#include <strings.h>

namespace lenslink::graph {

const char* subTypeName(SubType s) {
  switch (s) {
    case SubType::RGB24:
      return "RGB24";
    case SubType::UYVY:
      return "UYVY";
    case SubType::YUY2:
      return "YUYV";
    case SubType::MJPG:
      return "MJPG";
    case SubType::GREY:
      return "GREY";
    case SubType::None:
      break;
  }
  return "NONE";
}

bool parseSubType(const std::string& text, SubType& out) {
  struct Name {
    const char* text;
    SubType type;
  };
  static const Name names[] = {{"RGB24", SubType::RGB24}, {"BGR24", SubType::RGB24}, {"UYVY", SubType::UYVY},
                               {"YUYV", SubType::YUY2},   {"YUY2", SubType::YUY2},   {"MJPG", SubType::MJPG},
                               {"MJPEG", SubType::MJPG},  {"GREY", SubType::GREY}};
  for (const Name& n : names) {
    if (strcasecmp(text.c_str(), n.text) == 0) {
      out = n.type;
      return true;
    }
  }
  return false;
}

MediaType makeVideoType(SubType subtype, int32_t width, int32_t height, int64_t avgTimePerFrame) {
  MediaType mt;
  mt.majortype = MajorType::Video;
  mt.subtype = subtype;
  mt.formattype = FormatType::VideoInfo;
  mt.cbFormat = sizeof(VideoInfoHeader);
  VideoInfoHeader& v = mt.format;
  v.AvgTimePerFrame = avgTimePerFrame;
  BitmapInfoHeader& b = v.bmiHeader;
  b.biSize = 40;
  b.biWidth = width;
  b.biHeight = height;
  b.biPlanes = 1;
  const uint32_t rows = static_cast<uint32_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  switch (subtype) {
    case SubType::RGB24:
      b.biBitCount = 24;
      b.biCompression = 0;
      b.biSizeImage = dibStride(width, 24) * rows;
      break;
    case SubType::UYVY:
      b.biBitCount = 16;
      b.biCompression = fourcc('U', 'Y', 'V', 'Y');
      b.biSizeImage = static_cast<uint32_t>(width > 0 ? width : 0) * 2u * rows;
      break;
    case SubType::YUY2:
      b.biBitCount = 16;
      b.biCompression = fourcc('Y', 'U', 'Y', '2');
      b.biSizeImage = static_cast<uint32_t>(width > 0 ? width : 0) * 2u * rows;
      break;
    case SubType::MJPG:
      b.biBitCount = 24;
      b.biCompression = fourcc('M', 'J', 'P', 'G');
      b.biSizeImage = static_cast<uint32_t>(width > 0 ? width : 0) * 3u * rows;  // upper bound
      break;
    case SubType::GREY:
      b.biBitCount = 8;
      b.biCompression = fourcc('Y', '8', '0', '0');
      b.biSizeImage = static_cast<uint32_t>(width > 0 ? width : 0) * rows;
      break;
    case SubType::None:
      break;
  }
  if (avgTimePerFrame > 0) {
    const double fps = 1e7 / static_cast<double>(avgTimePerFrame);
    // A very short frame interval (a device's or a configuration's) gives a rate past what
    // the field holds: it saturates.
    const double rate = static_cast<double>(b.biSizeImage) * 8.0 * fps;
    v.dwBitRate = rate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
  }
  v.rcSource[2] = v.rcTarget[2] = width;
  v.rcSource[3] = v.rcTarget[3] = static_cast<int32_t>(rows);
  return mt;
}

void freeMediaType(MediaType& mt) {
  if (mt.cbFormat != 0) {
    mt.cbFormat = 0;
    mt.format = VideoInfoHeader();
  }
}

std::string describe(const MediaType& mt) {
  std::string s = subTypeName(mt.subtype);
  if (mt.hasVideoInfo()) {
    s += " " + std::to_string(mt.bmi().biWidth) + "x" + std::to_string(mt.bmi().biHeight);
    s += " @" + std::to_string(mt.format.AvgTimePerFrame);
  }
  return s;
}

}  // namespace lenslink::graph
