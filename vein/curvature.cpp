// Maximum-curvature vein maps.
//
// Veins are dark lines in the finger: across one the grey-level profile is a valley,
// curved upwards. Gaussian derivatives give the profile curvature in four directions
// inside the finger; the centre of every curved stretch is scored by its curvature times
// its width, scores are connected across small gaps and thresholded at the median of
// their positive values. A second map thresholds the curvature of the grey-level
// contours (isophote curvature) the same way.
//
// Every value stored in a float image or float variable is rounded to single precision
// at that point; the loops below keep that order of rounding explicitly.
#include "curvature.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace digivas {
namespace {

struct Kernels {
  cv::Mat hx, hxx, hy, hyy, hxy;
};

Kernels makeKernels(float sigma) {
  const int w = static_cast<int>(std::ceil(4.0f * sigma));
  const int n = 2 * w + 1;
  const float s2 = sigma * sigma;
  const float s4 = s2 * s2;
  const float factor = static_cast<float>(0.1592 / s2);
  Kernels k;
  k.hx.create(n, n, CV_32F);
  k.hxx.create(n, n, CV_32F);
  k.hxy.create(n, n, CV_32F);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      const int X = col - w;
      const int Y = row - w;
      const float e = static_cast<float>(-(X * X + Y * Y) / (2.0f * s2));
      const float ex = static_cast<float>(std::exp(static_cast<double>(e)));
      const float h = factor * ex;
      k.hx.at<float>(row, col) = (static_cast<float>(-X) / s2) * h;
      k.hxx.at<float>(row, col) = (static_cast<float>(X * X - s2) / s4) * h;
      k.hxy.at<float>(row, col) = (static_cast<float>(X * Y) / s4) * h;
    }
  }
  k.hy = k.hx.t();
  k.hyy = k.hxx.t();
  return k;
}

void correlate(const cv::Mat& image, const cv::Mat& kernel, cv::Mat& out) {
  cv::filter2D(image, out, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}

// b^1.5 in double precision (as b * sqrt(b), the same value as pow(b, 1.5) to within the
// last bit of a double), rounded to single precision.
inline float power15(float b) {
  const double d = static_cast<double>(b);
  return static_cast<float>(d * std::sqrt(d));
}

// Profile curvature f2 / (1 + f1^2)^1.5 with the base and the power in single precision.
inline float profileCurvature(float f1, float f2) {
  const float base = 1.0f + f1 * f1;
  const float power = power15(base);
  return f2 / power;
}

// Isophote curvature; a point without gradient (or a non-finite result) counts as flat.
inline float isophoteCurvature(float fx, float fy, float fxx, float fyy, float fxy) {
  const float fx2 = fx * fx;
  const float fy2 = fy * fy;
  const double num = 0.5 * (static_cast<double>(fxx) * fy2 - 2.0 * fxy * fx * fy + static_cast<double>(fyy) * fx2);
  const float base = fx2 + fy2;
  const float power = power15(base);
  if (!(power > 0.0f)) return 0.0f;
  const float k = static_cast<float>(num / power);
  return std::isfinite(k) ? k : 0.0f;
}

inline float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

void ScoreCurvatureRuns(const cv::Mat& k, int direction, cv::Mat& Vt) {
  const int R = k.rows;
  const int C = k.cols;
  std::vector<int> cells;
  cells.reserve(static_cast<size_t>(R + C));
  auto scoreLine = [&]() {
    const float* kd = k.ptr<float>(0);
    float* vd = Vt.ptr<float>(0);
    int Wr = 0;
    const int n = static_cast<int>(cells.size());
    for (int i = 0; i < n; ++i) {
      const float v = kd[cells[i]];
      if (v > 0.0f) ++Wr;
      const bool last = (i == n - 1);
      if (Wr > 0 && (last || !(v > 0.0f))) {
        const int end = last ? i : i - 1;
        const int start = end - Wr + 1;
        float best = -10000.0f;
        int bestCell = cells[start];
        for (int j = start; j <= end; ++j) {
          const float c = kd[cells[j]];
          if (c > best) {
            best = c;
            bestCell = cells[j];
          }
        }
        const float add = best * static_cast<float>(Wr);
        vd[bestCell] = vd[bestCell] + add;
        Wr = 0;
      }
    }
  };
  if (direction == 0) {
    for (int y = 0; y < R; ++y) {
      cells.clear();
      for (int x = 0; x < C; ++x) cells.push_back(y * C + x);
      scoreLine();
    }
  } else if (direction == 1) {
    for (int x = 0; x < C; ++x) {
      cells.clear();
      for (int y = 0; y < R; ++y) cells.push_back(y * C + x);
      scoreLine();
    }
  } else if (direction == 2) {
    for (int s = 0; s <= C + R - 2; ++s) {
      int x = s < C ? s : 0;
      int y = s < C ? 0 : s - C + 1;
      cells.clear();
      for (;;) {
        cells.push_back(y * C + x);
        if (x == C - 1 || y == R - 1) break;
        ++x;
        ++y;
      }
      scoreLine();
    }
  } else {
    for (int s = 0; s <= C + R - 2; ++s) {
      int x = s < C ? s : 0;
      int y = s < C ? R - 1 : C + R - 2 - s;
      cells.clear();
      for (;;) {
        cells.push_back(y * C + x);
        if (x == C - 1 || y == 0) break;
        ++x;
        --y;
      }
      scoreLine();
    }
  }
}

void ThresholdAtPositiveMedian(const cv::Mat& values, cv::Mat& map) {
  map = cv::Mat::zeros(values.rows, values.cols, CV_8UC1);
  std::vector<float> positive;
  positive.reserve(values.total());
  for (int y = 0; y < values.rows; ++y) {
    const float* v = values.ptr<float>(y);
    for (int x = 0; x < values.cols; ++x)
      if (v[x] > 0.0f) positive.push_back(v[x]);
  }
  // Without positive values the threshold is the largest value, and nothing exceeds it.
  if (positive.empty()) return;
  // m = the value at index n / 2 of the values sorted descending.
  const size_t idx = positive.size() / 2;
  std::nth_element(positive.begin(), positive.begin() + static_cast<long>(idx), positive.end(), std::greater<float>());
  const float m = positive[idx];
  for (int y = 0; y < values.rows; ++y) {
    const float* v = values.ptr<float>(y);
    uint8_t* o = map.ptr<uint8_t>(y);
    for (int x = 0; x < values.cols; ++x) o[x] = v[x] > m ? 255 : 0;
  }
}

void ConnectScores(const cv::Mat& Vt, cv::Mat& G) {
  const int R = Vt.rows;
  const int C = Vt.cols;
  G = cv::Mat::zeros(R, C, CV_32F);
  auto V = [&](int x, int y) { return Vt.at<float>(y, x); };
  for (int y = 2; y <= R - 4; ++y) {
    for (int x = 2; x <= C - 4; ++x) {
      const float ch = std::min(std::max(V(x + 1, y), V(x + 2, y)), std::max(V(x - 1, y), V(x - 2, y)));
      const float cv_ = std::min(std::max(V(x, y + 1), V(x, y + 2)), std::max(V(x, y - 1), V(x, y - 2)));
      const float cd = std::min(std::max(V(x - 1, y - 1), V(x - 2, y - 2)), std::max(V(x + 1, y + 1), V(x + 2, y + 2)));
      const float ca = std::min(std::max(V(x - 1, y + 1), V(x - 2, y + 2)), std::max(V(x + 1, y - 1), V(x + 2, y - 2)));
      G.at<float>(y, x) = std::max(ca, std::max(cd, std::max(ch, cv_)));
    }
  }
}

void MaxCurvatureMaps(const cv::Mat& image, const cv::Mat& mask, float sigma, cv::Mat& map1, cv::Mat& map2,
                      CurvatureWork* work) {
  const int R = image.rows;
  const int C = image.cols;
  const Kernels kern = makeKernels(sigma);
  cv::Mat fx, fxx, fy, fyy, fxy;
  correlate(image, kern.hx, fx);
  correlate(image, kern.hxx, fxx);
  correlate(image, kern.hy, fy);
  correlate(image, kern.hyy, fyy);
  correlate(image, kern.hxy, fxy);

  cv::Mat k1 = cv::Mat::zeros(R, C, CV_32F), k2 = cv::Mat::zeros(R, C, CV_32F);
  cv::Mat k3 = cv::Mat::zeros(R, C, CV_32F), k4 = cv::Mat::zeros(R, C, CV_32F);
  cv::Mat k5 = cv::Mat::zeros(R, C, CV_32F);
  for (int y = 0; y < R; ++y) {
    const uint8_t* m = mask.ptr<uint8_t>(y);
    const float* pfx = fx.ptr<float>(y);
    const float* pfy = fy.ptr<float>(y);
    const float* pfxx = fxx.ptr<float>(y);
    const float* pfyy = fyy.ptr<float>(y);
    const float* pfxy = fxy.ptr<float>(y);
    float* o1 = k1.ptr<float>(y);
    float* o2 = k2.ptr<float>(y);
    float* o3 = k3.ptr<float>(y);
    float* o4 = k4.ptr<float>(y);
    float* o5 = k5.ptr<float>(y);
    for (int x = 0; x < C; ++x) {
      if (m[x] != 1) continue;
      // The correlation with the odd kernels equals the convolution after a sign change.
      const float gx = -pfx[x];
      const float gy = -pfy[x];
      const float gxx = pfxx[x];
      const float gyy = pfyy[x];
      const float gxy = pfxy[x];
      const float f1 = static_cast<float>(0.7071 * (gx + gy));
      const float f2 = static_cast<float>(0.7071 * (gx - gy));
      const float f11 = static_cast<float>((0.5 * gxx + gxy) + 0.5 * gyy);
      const float f22 = static_cast<float>((0.5 * gxx - gxy) + 0.5 * gyy);
      o1[x] = finiteOrZero(profileCurvature(gx, gxx));
      o2[x] = finiteOrZero(profileCurvature(gy, gyy));
      o3[x] = finiteOrZero(profileCurvature(f1, f11));
      o4[x] = finiteOrZero(profileCurvature(f2, f22));
      o5[x] = isophoteCurvature(gx, gy, gxx, gyy, gxy);
    }
  }

  ThresholdAtPositiveMedian(k5, map2);

  cv::Mat Vt = cv::Mat::zeros(R, C, CV_32F);
  ScoreCurvatureRuns(k1, 0, Vt);
  ScoreCurvatureRuns(k2, 1, Vt);
  ScoreCurvatureRuns(k3, 2, Vt);
  ScoreCurvatureRuns(k4, 3, Vt);

  cv::Mat G;
  ConnectScores(Vt, G);
  ThresholdAtPositiveMedian(G, map1);

  if (work != nullptr) {
    work->k1 = k1;
    work->k2 = k2;
    work->k3 = k3;
    work->k4 = k4;
    work->k5 = k5;
    work->Vt = Vt;
    work->G = G;
  }
}

}  // namespace digivas
