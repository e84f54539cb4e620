// Scene checks: inner-face brightness, the straight edges of a photograph or screen
// held in front of the camera, and background motion beside the face.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "nictora_internal.h"

namespace nictora {

float MeasureFaceBrightness(const uint8_t* frame, int W, int H, const FaceInput& f) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (!frame) return 0.0f;
  long long top = f.top + ((long long)f.bottom - f.top) / 6;
  long long bottom = f.bottom - ((long long)f.bottom - top) / 6;
  long long left = f.left + ((long long)f.right - f.left) / 5;
  long long right = f.right - ((long long)f.right - left) / 5;
  // Only pixels inside the frame are read; an empty region has no mean.
  top = std::max<long long>(top, 0);
  left = std::max<long long>(left, 0);
  bottom = std::min<long long>(bottom, H);
  right = std::min<long long>(right, W);
  if (bottom <= top || right <= left) return nan;
  float sum = 0.0f;
  for (long long y = top; y < bottom; ++y) {
    const uint8_t* row = frame + size_t(y) * W;
    for (long long x = left; x < right; ++x) sum += float(row[x]);
  }
  return sum / (float(bottom - top) * float(right - left));
}

namespace {

// Rows and columns of a region limited to the frame; empty when nothing is left.
cv::Rect region(long long x0, long long y0, long long x1, long long y1, int W, int H) {
  x0 = std::max<long long>(x0, 0);
  y0 = std::max<long long>(y0, 0);
  x1 = std::min<long long>(x1, W);
  y1 = std::min<long long>(y1, H);
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
}

int contrastAt(const uint8_t* frame, int W, int H, int x, int y) {
  if (y < 0 || y >= H) return 0;
  const uint8_t* row = frame + size_t(y) * W;
  int lo = 255, hi = 0;
  for (int xx = x - 5; xx <= x + 4; ++xx) {
    int v = row[xx];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo;
}

// One side: whether it has a photo edge, and its angle.
bool sideLine(const cv::Mat& edges, const cv::Rect& r, const uint8_t* frame, int W, int H, float& angleOut) {
  if (r.empty()) return false;
  std::vector<cv::Vec4i> lines;
  cv::HoughLinesP(edges(r), lines, 1, CV_PI / 180, 90, 90, 20);
  cv::Vec4i best(0, 0, 0, 0);
  int bestExtent = 0;
  for (const cv::Vec4i& l : lines) {
    int e = std::abs(l[3] - l[1]);
    if (e > bestExtent) {
      bestExtent = e;
      best = l;
    }
  }
  float angle = static_cast<float>(std::atan2(double(best[3] - best[1]), double(best[2] - best[0])));
  float a = std::fabs(angle);
  if (!(a >= 1.3744467859455345 && a <= 1.7671458676442586)) return false;
  if (angle < 0) angle = static_cast<float>(angle + CV_PI);
  angleOut = angle;
  int ox = r.x, oy = r.y;
  int px[3] = {best[0] + ox, best[2] + ox, (best[0] + best[2]) / 2 + ox};
  int py[3] = {best[1] + oy, best[3] + oy, (best[1] + best[3]) / 2 + oy};
  bool inside = true;
  for (int k = 0; k < 3; ++k) inside = inside && (px[k] - 5 > 0 && px[k] + 5 < W);
  if (!inside) return true;  // at the frame border: a line without the contrast test
  for (int k = 0; k < 3; ++k)
    if (contrastAt(frame, W, H, px[k], py[k]) < 80) return false;
  return true;
}

}  // namespace

int DetectBorderLines(const FaceInput& f, const uint8_t* frame, int W, int H) {
  if (!frame || W < 1 || H < 1) return 1;
  cv::Mat img(H, W, CV_8UC1, const_cast<uint8_t*>(frame));
  cv::Mat edges;
  cv::Canny(img, edges, 50, 200, 3, false);
  // Regions beside and below the face, limited to the frame; a region with no pixels
  // (a face at the frame edge) simply has no line.
  long long fw = (long long)f.right - f.left, fh = (long long)f.bottom - f.top;
  cv::Rect left = region(0, f.top, f.left, f.bottom, W, H);
  cv::Rect right = region(f.right, f.top, W, f.bottom, W, H);
  cv::Rect below = region(f.left, f.bottom, f.right, std::min<long long>(f.bottom + fh / 2, H), W, H);
  bool bottomLine = false;
  if (!below.empty() && fw > 0) {
    std::vector<cv::Vec4i> lines;
    cv::HoughLinesP(edges(below), lines, 1, CV_PI / 180, 98, double(fw / 2), 30);
    for (const cv::Vec4i& l : lines)
      if (std::abs(l[2] - l[0]) > 0.5 * double(fw)) bottomLine = true;
  }
  if (bottomLine) return 0;
  float al = 0, ar = 0;
  bool hasLeft = sideLine(edges, left, frame, W, H, al);
  bool hasRight = sideLine(edges, right, frame, W, H, ar);
  if (hasLeft && hasRight && std::fabs(al - ar) <= 0.15) return 0;
  return 1;
}

void SceneMotionRatios(const uint8_t* cur, const uint8_t* prev, int W, int H, const FaceInput& f, float r[4]) {
  long long xl = (long long)f.left - 65;
  if (xl < 0) xl = f.left;
  long long xr = (long long)f.right + 65;
  if (xr > W - 1) xr = f.right;
  long long mid = ((long long)f.top + f.bottom) / 2;
  long long reg[4][4] = {
      {0, 0, xl, f.top}, {0, mid, xl, f.bottom}, {xr, 0, W - 1LL, f.top}, {xr, mid, W - 1LL, f.bottom}};
  for (int k = 0; k < 4; ++k) {
    long long x0 = reg[k][0], y0 = reg[k][1], x1 = reg[k][2], y1 = reg[k][3];
    if (!cur || !prev) {
      r[k] = 0.0f;
      continue;
    }
    // An inverted range (the face at the frame border) has ratio 0, an empty one no ratio.
    if (x1 < x0 || y1 < y0) {
      r[k] = 0.0f;
      continue;
    }
    x0 = std::clamp<long long>(x0, 0, W);
    x1 = std::clamp<long long>(x1, 0, W);
    y0 = std::clamp<long long>(y0, 0, H);
    y1 = std::clamp<long long>(y1, 0, H);
    if (x1 <= x0 || y1 <= y0) {
      r[k] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    long long count = 0;
    for (long long y = y0; y < y1; ++y) {
      const uint8_t* a = cur + size_t(y) * W;
      const uint8_t* b = prev + size_t(y) * W;
      for (long long x = x0; x < x1; ++x) count += std::abs(int(a[x]) - int(b[x])) > 30;
    }
    r[k] = float(count) / float((x1 - x0) * (y1 - y0));
  }
}

bool MotionFromRatios(const float r[4]) {
  int changed = 0;
  for (int k = 0; k < 4; ++k) changed += r[k] > 0.1;
  float mx = 0.0f, mn = 1.0f;
  for (int k = 1; k < 4; ++k) {
    if (std::isnan(r[k])) continue;
    mx = std::max(mx, r[k]);
    mn = std::min(mn, r[k]);
  }
  return changed >= 3 && (mx > 0.4 || (mx > 0.15 && (mn == 0.0f || mx / mn > 4)));
}

bool DetectSceneMotion(const uint8_t* cur, const uint8_t* prev, int W, int H, const FaceInput& f) {
  float r[4];
  SceneMotionRatios(cur, prev, W, H, f, r);
  return MotionFromRatios(r);
}

}  // namespace nictora
