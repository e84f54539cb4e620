// Spectral texture score of the normalised face: gamma, difference of Gaussians,
// Fourier magnitude, weighted by the compiled-in map (only its diagonal counts).
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "nictora_internal.h"

namespace nictora {

namespace {

const uint8_t* gammaTable() {
  static const auto table = [] {
    static uint8_t t[256];
    for (int v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(int(255.0 * std::pow(v / 255.0, 0.45)));
    return t;
  }();
  return table;
}

cv::Mat magnitude(const uint8_t* face, int w, int h) {
  cv::Mat src(h, w, CV_8UC1, const_cast<uint8_t*>(face));
  cv::Mat small;
  cv::resize(src, small, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
  const uint8_t* g = gammaTable();
  for (int y = 0; y < 64; ++y) {
    uint8_t* row = small.ptr<uint8_t>(y);
    for (int x = 0; x < 64; ++x) row[x] = g[row[x]];
  }
  cv::Mat f, g1, g2, d;
  small.convertTo(f, CV_32F, 1.0 / 255.0, 0.0);
  // The legacy smoothing replicates the border.
  cv::GaussianBlur(f, g1, cv::Size(5, 5), 0.5, 0.5, cv::BORDER_REPLICATE);
  cv::GaussianBlur(f, g2, cv::Size(5, 5), 1.0, 1.0, cv::BORDER_REPLICATE);
  cv::subtract(g2, g1, d);
  cv::Mat planes[2] = {d, cv::Mat::zeros(64, 64, CV_32F)};
  cv::Mat complex, spectrum;
  cv::merge(planes, 2, complex);
  cv::dft(complex, spectrum, 0);
  cv::split(spectrum, planes);
  cv::Mat re2, im2, sum, mag;
  cv::pow(planes[0], 2.0, re2);
  cv::pow(planes[1], 2.0, im2);
  cv::add(re2, im2, sum);
  cv::pow(sum, 0.5, mag);
  return mag;
}

}  // namespace

void SpectralDiagonal(const uint8_t* face, int w, int h, float diag[64]) {
  if (!face || w < 1 || h < 1) {
    for (int i = 0; i < 64; ++i) diag[i] = 0.0f;
    return;
  }
  cv::Mat m = magnitude(face, w, h);
  for (int i = 0; i < 64; ++i) diag[i] = m.at<float>(i, i);
}

float ComputeSpectralScore(const uint8_t* face, int w, int h, const float* map) {
  if (!face || w < 1 || h < 1 || !map) return 0.0f;
  cv::Mat m = magnitude(face, w, h);
  cv::Mat wm(64, 64, CV_32F, const_cast<float*>(map));
  cv::Mat wt, prod;
  cv::transpose(wm, wt);
  cv::multiply(wt, m, prod, 1.0);
  double trace = cv::trace(prod)[0];
  return static_cast<float>(trace * 10000);
}

}  // namespace nictora
