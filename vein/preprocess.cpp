// Finger alignment and finger-region mask.
//
// A capture shows the finger lying across the image, dark background above and below.
// The alignment levels the finger by the line through the middle of its upper and lower
// edges, finds it again and cuts a fixed window centred on it; the region mask later
// marks, column by column, the rows between the finger's edges on the smoothed image.
#include "preprocess.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace digivas {
namespace {

// Least-squares line through the points, as (vx, vy, x0, y0).
cv::Vec4f fitMidline(const std::vector<cv::Point>& points) {
  cv::Vec4f line;
  cv::fitLine(points, line, cv::DIST_L2, 0, 0.01, 0.01);
  return line;
}

// Float value to int, truncated toward zero; values beyond the int range (or not numbers)
// give `fallback` so that a degenerate line fit cannot overflow the conversion.
int truncToInt(double v, int fallback) {
  if (!std::isfinite(v) || v > 1.0e9 || v < -1.0e9) return fallback;
  return static_cast<int>(v);
}

}  // namespace

// The histogram ends are the extreme grey levels that occur more than 20 times, so that
// a few stray pixels do not decide the stretch. The scale is kept in single precision
// like the stored factor it stands for; the product is formed in double precision.
static void stretchLevels(const cv::Mat& src, int& low, int& high) {
  int hist[256] = {0};
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* row = src.ptr<uint8_t>(y);
    for (int x = 0; x < src.cols; ++x) ++hist[row[x]];
  }
  low = 0;
  high = 0;
  for (int g = 0; g < 256; ++g) {
    if (hist[g] > 20) {
      low = g;
      break;
    }
  }
  for (int g = 255; g >= 0; --g) {
    if (hist[g] > 20) {
      high = g;
      break;
    }
  }
}

static void stretchApply(const cv::Mat& src, cv::Mat& dst, int low, int high) {
  if (dst.data != src.data || dst.size() != src.size() || dst.type() != src.type()) {
    dst.create(src.size(), src.type());
  }
  if (high == low) {
    // Infinite scale: the whole image becomes 0.
    dst.setTo(cv::Scalar::all(0));
    return;
  }
  const float scale = static_cast<float>(255.0 / (high - low));
  uint8_t lut[256];
  for (int p = 0; p < 256; ++p) {
    const double v = static_cast<double>(scale) * (p - low);
    int q = truncToInt(v, 0);
    lut[p] = static_cast<uint8_t>(std::clamp(q, 0, 255));
  }
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* s = src.ptr<uint8_t>(y);
    uint8_t* d = dst.ptr<uint8_t>(y);
    for (int x = 0; x < src.cols; ++x) d[x] = lut[s[x]];
  }
}

void FindFingerMidline(const cv::Mat& image, std::vector<cv::Point>& midpoints) {
  midpoints.clear();
  cv::Mat work = image.clone();
  StretchContrast(work, work);
  cv::Mat edges;
  cv::Canny(work, edges, 50.0, 200.0, 3, false);
  const int R = edges.rows;
  const int C = edges.cols;
  const int half = R / 2;
  const int minWidth = static_cast<int>(0.3 * R);
  for (int x = 10; x < C - 40; ++x) {
    // Upper edge: first edge pixel going up from the middle; without one the start value
    // lies below the upper half, so the column yields no midpoint.
    int top = C - 70;
    for (int y = half - 1; y >= 30; --y) {
      if (edges.at<uint8_t>(y, x) != 0) {
        top = y;
        break;
      }
    }
    // Lower edge: first edge pixel going down from the middle, else a default row.
    int bottom = R / 4 - 1;
    for (int r = 0; r <= half - 31; ++r) {
      const int y = half + r;
      if (edges.at<uint8_t>(y, x) != 0) {
        bottom = r;
        break;
      }
    }
    const int B = half + bottom;
    if (B - top > minWidth) midpoints.emplace_back(x, (B + top) / 2);
  }
}

void StretchContrast(const cv::Mat& src, cv::Mat& dst) {
  CV_Assert(src.depth() == CV_8U);
  int low = 0;
  int high = 0;
  stretchLevels(src, low, high);
  stretchApply(src, dst, low, high);
}

void RotateToMidline(const cv::Mat& source, cv::Mat& destination, const std::vector<cv::Point>& midpoints,
                     double& angle) {
  if (midpoints.size() < 2) {
    if (destination.data != source.data) destination = source.clone();
    return;
  }
  angle = 0.0;
  const cv::Vec4f line = fitMidline(midpoints);
  const float vx = line[0];
  const float vy = line[1];
  const int x0i = truncToInt(line[2], 0);
  const int y0i = truncToInt(line[3], 0);
  const float k = vy / vx;
  if (!std::isfinite(k)) {
    // A vertical fit cannot come from a finger lying across the image: leave it unturned.
    if (destination.data != source.data) destination = source.clone();
    return;
  }
  if (std::fabs(k) <= FLT_EPSILON) {
    if (destination.data != source.data) destination = source.clone();
    return;
  }
  const int R = source.rows;
  const int C = source.cols;
  const int cx = C / 2;
  const float ycf = static_cast<float>(y0i) - static_cast<float>(x0i) * k + static_cast<float>(cx) * k;
  const int yc = truncToInt(ycf, R / 2);
  const double a = std::atan(static_cast<double>(k));
  angle = a * 57.2958;
  const cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(cx), static_cast<float>(yc)), angle, 1.0);
  const int w = static_cast<int>(C * std::fabs(std::cos(a)) + R * std::fabs(std::sin(a)));
  const int h = static_cast<int>(R * std::fabs(std::cos(a)) + C * std::fabs(std::sin(a)));
  cv::Mat turned;
  cv::warpAffine(source, turned, M, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  destination = turned;
}

void AlignFinger(cv::Mat& image, cv::Size size, cv::Mat& aligned, double& angle) {
  std::vector<cv::Point> midpoints;
  FindFingerMidline(image, midpoints);
  RotateToMidline(image, image, midpoints, angle);

  // The right-most 40 columns hold the reader's fingertip stop, not finger.
  const int cutWidth = std::max(image.cols - 40, 0);
  cv::Mat cut = image(cv::Rect(0, 0, cutWidth, image.rows)).clone();
  image = cut;

  cv::Mat canvas = cv::Mat::zeros(size.height, size.width, CV_8UC1);
  if (cut.cols > 0 && cut.rows > 0) {
    FindFingerMidline(cut, midpoints);
    const int cx = cut.cols / 2;
    int h = cut.rows / 2;
    bool placed = true;
    if (!midpoints.empty()) {
      const cv::Vec4f line = fitMidline(midpoints);
      const float k = line[1] / line[0];
      const float b = line[3] - line[2] * k;
      const float hv = k * static_cast<float>(cx) + b;
      if (std::isfinite(hv) && std::fabs(hv) < 1.0e6f) {
        h = static_cast<int>(hv);
      } else {
        placed = false;
      }
    }
    const int halfW = size.width / 2;
    const int halfH = size.height / 2;
    const int left = std::max(cx - halfW, 0);
    const int top = std::max(h - halfH, 0);
    const int right = std::min(cx + halfW, cut.cols);
    const int bottom = std::min(h + halfH, cut.rows);
    // A window that misses the image entirely leaves the canvas all zero.
    if (placed && right > left && bottom > top) {
      const int ww = right - left;
      const int wh = bottom - top;
      cv::Mat dst = canvas(cv::Rect((size.width - ww) / 2, (size.height - wh) / 2, ww, wh));
      cut(cv::Rect(left, top, ww, wh)).copyTo(dst);
    }
  }
  aligned = canvas;
}

void FingerRegionMask(const cv::Mat& image, cv::Mat& mask) {
  // Upper two rows -1, lower two +1, 40 columns wide: responds to brightness rising
  // downwards (upper finger edge, large values) and falling downwards (lower edge).
  cv::Mat kernel(4, 40, CV_32F, cv::Scalar(1.0f));
  kernel.rowRange(0, 2).setTo(cv::Scalar(-1.0f));
  const int R = image.rows;
  const int C = image.cols;
  mask = cv::Mat::zeros(R, C, CV_8UC1);
  cv::Mat response;
  cv::filter2D(image, response, -1, kernel, cv::Point(19, 1), 0, cv::BORDER_REPLICATE);
  const int half = R / 2;
  for (int x = 0; x < C; ++x) {
    float best = -10000.0f;
    int up = 0;
    for (int y = 0; y < half; ++y) {
      const float v = response.at<float>(y, x);
      if (v > best) {
        best = v;
        up = y;
      }
    }
    float least = 10000.0f;
    int lo = 0;
    for (int y = half; y < R; ++y) {
      const float v = response.at<float>(y, x);
      if (v < least) {
        least = v;
        lo = y - half;
      }
    }
    for (int y = up; y <= lo + half && y < R; ++y) mask.at<uint8_t>(y, x) = 1;
  }
}

}  // namespace digivas
