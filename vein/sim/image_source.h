#pragma once
// Image sources of the simulated finger-vein reader. The reader asks its source for one raw
// picture whenever a grab starts; the source answers with what the sensor would see under the
// current exposure, gains and lighting, with or without a finger on the reader.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace digivas {
namespace sim {

// What the sensor is set to when a picture is taken.
struct SensorSettings {
  int exposure = 0;            // exposure register, as the host last wrote it
  int gain[4] = {0, 0, 0, 0};  // gain registers without their encoding flag bit
  uint8_t backlight[8] = {};   // backlight channel levels
  uint8_t led[2] = {};         // LED bytes
  int fingerState = 0;         // the reader's finger state (0..3) at the start of the picture
  uint64_t grabIndex = 0;      // number of pictures taken before this one since the reader powered up
};

// Overall sensitivity relative to the nominal set-up (exposure 256, gain 32 on every channel,
// all backlight channels at 63): 1.0 there, proportional to exposure, mean gain and mean
// backlight. Sources multiply their scene by it.
double sensorResponse(const SensorSettings& s);

class FingerImageSource {
 public:
  virtual ~FingerImageSource();
  // Writes width x height bytes (8-bit grey, rows top-down) into out.
  virtual void render(uint8_t* out, int width, int height, const SensorSettings& settings, bool fingerPresent) = 0;
  // Called when a finger is put on the reader (its state becomes 3 after another state), so a
  // source can start a new sample (new placement, shift, tilt, noise).
  virtual void onFingerPlaced() {}
};

// Every pixel has one grey level, whatever the sensor settings (auto-exposure tests).
class ConstantImageSource final : public FingerImageSource {
 public:
  explicit ConstantImageSource(uint8_t level) : level_(level) {}
  void render(uint8_t* out, int width, int height, const SensorSettings& settings, bool fingerPresent) override;
  void setLevel(uint8_t level) { level_ = level; }

 private:
  uint8_t level_;
};

// A plain finger: a bright horizontal band (rows topFraction..bottomFraction of the picture)
// with soft edges and cylinder shading, a few dark vein lines, a dark background; brightness
// follows sensorResponse(), saturating at 255. Without a finger the picture is the background.
class SimpleFingerSource final : public FingerImageSource {
 public:
  // fingerLevel: the finger's centre grey level under the nominal set-up.
  explicit SimpleFingerSource(double fingerLevel = 62.0, double topFraction = 0.25, double bottomFraction = 0.8);
  void render(uint8_t* out, int width, int height, const SensorSettings& settings, bool fingerPresent) override;

 private:
  void buildScene(int width, int height);
  double fingerLevel_;
  double top_;
  double bottom_;
  // Grey levels under the nominal set-up, with and without the finger, for the last size.
  int sceneWidth_ = 0;
  int sceneHeight_ = 0;
  std::vector<float> finger_;
  std::vector<float> empty_;
};

// The source a freshly made simulated reader serves. The default makes a SimpleFingerSource;
// another part of the library (a synthetic finger generator) may install its own factory.
using ImageSourceFactory = std::function<std::unique_ptr<FingerImageSource>()>;
void setDefaultImageSourceFactory(ImageSourceFactory factory);
std::unique_ptr<FingerImageSource> makeDefaultImageSource();

}  // namespace sim
}  // namespace digivas
