#pragma once
// Synthetic finger-vein pictures: a finger silhouette with soft edges and cylinder shading,
// lit from behind, with a smooth branching vein pattern fixed by an identity seed. Each
// sample of an identity is drawn independently: placement, tilt and roll of the finger,
// pressure (vein contrast and width), lighting and exposure, blur and sensor noise, and in
// the realistic and hard settings a share of poor captures (see Variation).
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/image_source.h"

namespace digivas::synth {

// How one sample is taken.
struct Pose {
  double dx = 0.0;         // shift along the finger, pixels
  double dy = 0.0;         // shift across the finger, pixels
  double tilt = 0.0;       // turn in degrees (positive: counter-clockwise on screen)
  double exposure = 1.0;   // brightness factor of the finger
  double noise = 2.0;      // standard deviation of the sensor noise, grey levels
  double veinDepth = 1.0;  // factor on the vein darkness (pressure, blood flow)
  double warp = 0.6;       // amplitude of the smooth elastic deformation, pixels
  // The terms below are 0 in the easy setting, where they change nothing.
  double roll = 0.0;        // turn about the finger's long axis, degrees: veins move across the
                            // finger by rho * sin(angle), most in the middle, least at the edges
  double veinWidth = 0.0;   // > 0: wider, more diffuse veins (light pressure); < 0: thinner
  double lightSlope = 0.0;  // brightness change from the finger's left end to its right end
  double spotGain = 0.0;    // a broad brighter (> 0) or darker patch of the backlight
  double spotX = 0.0;       // its centre, picture pixels
  double spotY = 0.0;
  double blur = 0.0;  // Gaussian blur of the optics / motion, sigma in pixels
  bool poor = false;  // drawn as a poor capture
};

// How much samples of one finger vary.
//  Easy: the small variation of the first generator (shift +-8 / +-6 px, tilt +-2.5 degrees,
//    no roll, no uneven light, no blur); the tests and the demonstration rely on it.
//  Realistic and Hard: what contact readers with a finger groove give (ranges in
//    kVariationHelp), the hard one a careless user on a worn reader.
enum class Variation { Easy, Realistic, Hard };
const char* variationName(Variation v);
// The ranges of each setting and what they are based on, for the tools' help.
extern const char* const kVariationHelp;

class Finger {
 public:
  explicit Finger(uint64_t identity);

  // A 240 x 320 8-bit picture of this finger in the given pose; noiseSeed fixes the noise
  // and the elastic deformation.
  cv::Mat render(const Pose& pose, uint64_t noiseSeed) const;

  // The pose of sample number `sample`, drawn from this identity's seed: shift up to
  // +-8 / +-6 pixels, tilt up to +-2.5 degrees, exposure 0.85..1.15, noise 0.8..2.0.
  Pose samplePose(int sample) const;
  // The pose of sample `sample` in a setting (Easy: samplePose(sample)); every sample is
  // drawn on its own from the identity, the setting and the sample number.
  Pose samplePose(int sample, Variation variation) const;

  // render(samplePose(sample), ...): the usual way to get sample `sample`.
  cv::Mat sample(int sample) const;
  cv::Mat sample(int sample, Variation variation) const;

  uint64_t identity() const { return identity_; }

 private:
  uint64_t identity_;
  double centreRow_ = 120.0;  // middle of the finger
  double radius_ = 68.0;      // half width at the left end
  double taper_ = 0.03;       // narrowing per pixel towards the tip (right)
  double peak_ = 110.0;       // brightness of the finger's middle at exposure 1
  cv::Mat veins_;             // 32-bit float absorption 0..1 in finger coordinates
};

// Sizes of the finger-coordinate canvas: wider and taller than the picture so that shifts
// and turns never show its ends.
constexpr int kCanvasRows = 320;
constexpr int kCanvasCols = 420;

// Serves synthetic fingers to the simulated reader. Each placement of a finger starts the
// next sample of the current identity; the picture follows the sensor's response (exposure,
// gains, backlight) and saturates at 255. Without a finger only the dark background shows.
class SynthFingerSource final : public sim::FingerImageSource {
 public:
  explicit SynthFingerSource(uint64_t identity, int firstSample = 0);
  void render(uint8_t* out, int width, int height, const sim::SensorSettings& settings, bool fingerPresent) override;
  void onFingerPlaced() override;
  // Another finger from now on (takes effect at once, sample numbering restarts).
  void setIdentity(uint64_t identity, int firstSample = 0);
  int currentSample() const { return sample_; }

 private:
  std::unique_ptr<Finger> finger_;
  int sample_ = 0;
  bool placed_ = false;
};

// Makes every simulated reader made from now on serve synthetic fingers, starting with
// finger `identity`. When $SENTROVA_VEIN_SYNTH_FINGER holds an identity number at load time,
// the simulated reader's library (libDigivasSim.so) does this by itself when it is loaded
// (demonstrations on the simulated reader; the easy setting).
void installSyntheticFingers(uint64_t identity);

// The identity of $SENTROVA_VEIN_SYNTH_FINGER (outside input): decimal digits only, 0 to
// 18446744073709551615. False (identity untouched) for anything else; the library then says
// so in one line on standard error and serves its default pictures.
bool parseSynthIdentity(const std::string& text, uint64_t& identity);

}  // namespace digivas::synth
