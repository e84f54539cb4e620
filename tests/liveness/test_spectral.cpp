// Spectral texture score against a naive Fourier transform.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include <opencv2/imgproc.hpp>

#include "nictora_internal.h"

using namespace nictora;

namespace {

// 5 x 5 Gaussian smoothing with the border replicated, written out.
std::vector<double> smooth(const std::vector<double>& f, double sigma) {
  double k[5], s = 0;
  for (int i = 0; i < 5; ++i) s += k[i] = std::exp(-(i - 2) * (i - 2) / (2 * sigma * sigma));
  for (double& v : k) v /= s;
  std::vector<double> t(64 * 64), o(64 * 64);
  auto cl = [](int v) { return std::clamp(v, 0, 63); };
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      double a = 0;
      for (int i = 0; i < 5; ++i) a += k[i] * f[size_t(y) * 64 + cl(x + i - 2)];
      t[size_t(y) * 64 + x] = a;
    }
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      double a = 0;
      for (int i = 0; i < 5; ++i) a += k[i] * t[size_t(cl(y + i - 2)) * 64 + x];
      o[size_t(y) * 64 + x] = a;
    }
  return o;
}

// M(i, i) by the definition of the discrete Fourier transform.
std::vector<double> naiveDiagonal(const cv::Mat& face) {
  cv::Mat small;
  cv::resize(face, small, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
  std::vector<double> f(64 * 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) f[size_t(y) * 64 + x] = GammaEntry(small.at<uint8_t>(y, x)) / 255.0;
  std::vector<double> g1 = smooth(f, 0.5), g2 = smooth(f, 1.0);
  std::vector<double> out(64);
  for (int i = 0; i < 64; ++i) {
    std::complex<double> s = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        s += (g2[size_t(y) * 64 + x] - g1[size_t(y) * 64 + x]) * std::polar(1.0, -2 * M_PI * i * (x + y) / 64.0);
    out[size_t(i)] = std::abs(s);
  }
  return out;
}

cv::Mat texturedFace(uint32_t seed) {
  cv::Mat f(144, 112, CV_8UC1);
  std::mt19937 rng(seed);
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 112; ++x)
      f.at<uint8_t>(y, x) = uint8_t(100 + 60 * std::sin(x * 0.3) * std::cos(y * 0.2) + rng() % 40);
  return f;
}

}  // namespace

TEST(NictoraSpectral, GammaTable) {
  EXPECT_EQ(GammaEntry(0), 0);
  EXPECT_EQ(GammaEntry(1), 21);
  EXPECT_EQ(GammaEntry(255), 255);
  EXPECT_EQ(GammaEntry(128), int(255 * std::pow(128 / 255.0, 0.45)));
}

TEST(NictoraSpectral, UniformFaceScoresZero) {
  std::vector<uint8_t> f(112 * 144, 137);
  std::vector<float> map(4096, 0.002f);
  // Both Gaussians of a constant are that constant, up to float rounding of the kernel.
  EXPECT_NEAR(ComputeSpectralScore(f.data(), 112, 144, map.data()), 0.0f, 0.05f);
}

TEST(NictoraSpectral, DiagonalMatchesNaiveTransform) {
  cv::Mat face = texturedFace(1);
  float d[64];
  SpectralDiagonal(face.data, 112, 144, d);
  std::vector<double> ref = naiveDiagonal(face);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(d[i], ref[size_t(i)], 1e-3 * (1 + ref[size_t(i)])) << i;
}

TEST(NictoraSpectral, ScoreIsTheWeightedDiagonalOnly) {
  cv::Mat face = texturedFace(2);
  float d[64];
  SpectralDiagonal(face.data, 112, 144, d);
  std::vector<float> map(4096, 0.0f);
  std::mt19937 rng(5);
  double expect = 0;
  for (int i = 0; i < 64; ++i) {
    map[size_t(i) * 65] = float(int(rng() % 4001) - 2000) * 1e-6f;
    expect += double(map[size_t(i) * 65] * d[i]);
  }
  float s = ComputeSpectralScore(face.data, 112, 144, map.data());
  EXPECT_NEAR(s, expect * 10000, 1e-3 * (1 + std::fabs(expect * 10000)));
  // Off-diagonal weights play no part.
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c)
      if (r != c) map[size_t(r) * 64 + c] = 0.0015f;
  EXPECT_EQ(ComputeSpectralScore(face.data, 112, 144, map.data()), s);
}

TEST(NictoraSpectral, CompiledMapKeepsItsRange) {
  const float* w = SpectralWeightMap();
  for (int i = 0; i < 4096; ++i) {
    ASSERT_LE(std::fabs(w[i]), 0.002f) << i;
    if (i / 64 == 55) {
      ASSERT_EQ(w[i], 0.0f) << i;
    }
  }
}
