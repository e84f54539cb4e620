#include "sim/image_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace digivas {
namespace sim {

double sensorResponse(const SensorSettings& s) {
  double gain = (s.gain[0] + s.gain[1] + s.gain[2] + s.gain[3]) / 4.0;
  double light = 0;
  for (uint8_t b : s.backlight) light += b;
  light /= 8.0;
  return (s.exposure / 256.0) * (gain / 32.0) * (light / 63.0);
}

FingerImageSource::~FingerImageSource() = default;

void ConstantImageSource::render(uint8_t* out, int width, int height, const SensorSettings&, bool) {
  if (out == nullptr || width <= 0 || height <= 0) return;
  std::memset(out, level_, static_cast<size_t>(width) * static_cast<size_t>(height));
}

SimpleFingerSource::SimpleFingerSource(double fingerLevel, double topFraction, double bottomFraction)
    : fingerLevel_(fingerLevel), top_(topFraction), bottom_(bottomFraction) {}

void SimpleFingerSource::buildScene(int width, int height) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  finger_.assign(n, 0.f);
  empty_.assign(n, 0.f);
  const double background = 3.0;
  const double top = top_ * height, bottom = bottom_ * height;
  const double centre = (top + bottom) / 2, half = (bottom - top) / 2;
  const double edge = std::max(1.0, height / 80.0);
  for (int y = 0; y < height; ++y) {
    double yy = y + 0.5;
    // Soft silhouette edge and cylinder shading across the finger.
    double inside = 1.0 / (1.0 + std::exp(-(yy - top) / edge)) * (1.0 / (1.0 + std::exp((yy - bottom) / edge)));
    double u = half > 0 ? (yy - centre) / half : 0;
    double shade = std::sqrt(std::max(0.0, 1.0 - 0.6 * u * u));
    for (int x = 0; x < width; ++x) {
      double xs = static_cast<double>(x) / width;
      // Three smooth dark vein lines along the finger.
      double vein = 0;
      for (int v = 0; v < 3; ++v) {
        double vy = centre + half * (0.5 * (v - 1) + 0.12 * std::sin(6.0 * xs + v));
        double d = (yy - vy) / (height / 120.0);
        vein += 0.35 * std::exp(-d * d);
      }
      size_t i = static_cast<size_t>(y) * width + x;
      empty_[i] = static_cast<float>(background);
      finger_[i] = static_cast<float>(background + inside * fingerLevel_ * shade * (1.0 - std::min(0.6, vein)));
    }
  }
  sceneWidth_ = width;
  sceneHeight_ = height;
}

void SimpleFingerSource::render(uint8_t* out, int width, int height, const SensorSettings& settings,
                                bool fingerPresent) {
  if (out == nullptr || width <= 0 || height <= 0) return;
  if (width != sceneWidth_ || height != sceneHeight_) buildScene(width, height);
  const float k = static_cast<float>(sensorResponse(settings));
  const std::vector<float>& scene = fingerPresent ? finger_ : empty_;
  for (size_t i = 0; i < scene.size(); ++i) {
    float v = std::nearbyint(scene[i] * k);
    out[i] = static_cast<uint8_t>(v < 0.f ? 0.f : (v > 255.f ? 255.f : v));
  }
}

namespace {
std::mutex g_factoryMutex;
ImageSourceFactory g_factory;
}  // namespace

void setDefaultImageSourceFactory(ImageSourceFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<FingerImageSource> makeDefaultImageSource() {
  ImageSourceFactory f;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    f = g_factory;
  }
  if (f) {
    auto s = f();
    if (s) return s;
  }
  return std::make_unique<SimpleFingerSource>();
}

}  // namespace sim
}  // namespace digivas
