// Synthetic finger-vein pictures.
#include "synth_finger.h"

#include "platform/settings.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cmath>
#include <random>
#include <memory>
#include <vector>

namespace digivas::synth {
namespace {

constexpr double kPi = 3.14159265358979323846;

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A normal draw with standard deviation sd, cut at +-limit.
double clippedNormal(std::mt19937_64& rng, double sd, double limit) {
  const double v = std::normal_distribution<double>(0.0, sd)(rng);
  return std::clamp(v, -limit, limit);
}

double signedUniform(std::mt19937_64& rng, double lo, double hi) {
  const double v = uniform(rng, lo, hi);
  return (rng() & 1) ? v : -v;
}

// Ranges of one setting (realistic or hard).
struct Ranges {
  double along, across;    // placement, +- pixels (uniform)
  double tiltSd, tiltMax;  // in-plane turn, degrees
  double rollSd, rollMax;  // turn about the long axis, degrees
  double exposureLo, exposureHi;
  double lightSlope, spotGain;  // +- (uniform)
  double depthLo, depthHi;      // vein contrast factor
  double widthLo, widthHi;      // vein width change
  double noiseLo, noiseHi;      // sensor noise sigma, grey levels
  double blurMax;               // sigma, pixels
  double warpLo, warpHi;        // elastic deformation, pixels
  double poorShare;             // share of poor captures
};

constexpr Ranges kRealistic{12,   6,    1.5,  4.5, 4.0, 12.0, 0.80, 1.25, 0.15, 0.15,
                            0.70, 1.20, -0.3, 0.6, 1.0, 2.5,  0.8,  0.5,  2.0,  0.06};
constexpr Ranges kHard{20,   10,   2.5,  7.0, 7.0, 20.0, 0.65, 1.40, 0.30, 0.30,
                       0.55, 1.30, -0.5, 1.0, 1.5, 3.5,  1.5,  1.0,  3.0,  0.12};

// The vein pattern as this sample shows it: made thinner or wider (pressure), and moved by
// the finger's roll. Veins lie at about 0.9 of the finger's radius from its axis; a roll by
// phi moves a vein seen at angle theta (sin theta = offset / rho) to theta + phi, so the
// pattern shifts most along the middle and is squeezed towards the edges.
cv::Mat veinsForPose(const cv::Mat& veins, const Pose& pose, double centreRow, double radius, double taper) {
  cv::Mat v = veins;
  if (pose.veinWidth != 0.0) {
    cv::Mat b;
    const double w = std::fabs(pose.veinWidth);
    if (pose.veinWidth > 0.0) {
      cv::GaussianBlur(veins, b, cv::Size(0, 0), 0.5 + 2.0 * w);
      cv::normalize(b, b, 0.0, 1.0 + w, cv::NORM_MINMAX);
      cv::min(b, 1.0, b);
    } else {
      // The thinner core: levels below the cut vanish, the rest is stretched back to 0..1.
      const double cut = 0.5 * w;
      b = (veins - cut) / (1.0 - cut);
      cv::max(b, 0.0, b);
    }
    v = b;
  }
  if (pose.roll == 0.0) return v;
  const double phi = pose.roll * kPi / 180.0;
  cv::Mat mapX(v.rows, v.cols, CV_32F), mapY(v.rows, v.cols, CV_32F);
  for (int y = 0; y < v.rows; ++y) {
    float* mx = mapX.ptr<float>(y);
    float* my = mapY.ptr<float>(y);
    for (int x = 0; x < v.cols; ++x) {
      mx[x] = static_cast<float>(x);
      const double rho = 0.9 * (radius - taper * x);
      const double d = y - centreRow;
      double src = -1.0;  // outside: no vein
      if (rho > 1.0 && std::fabs(d) < rho) {
        const double theta = std::asin(d / rho) - phi;
        if (std::fabs(theta) < kPi / 2) src = centreRow + rho * std::sin(theta);
      }
      my[x] = static_cast<float>(src);
    }
  }
  cv::Mat out;
  cv::remap(v, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

// A smooth curve across part of the finger: y(x) as a sum of two sinusoids around y0.
struct Curve {
  double x0, x1, y0, slope, a1, l1, p1, a2, l2, p2;
  double at(double x) const {
    return y0 + slope * (x - x0) + a1 * std::sin(2 * kPi * x / l1 + p1) + a2 * std::sin(2 * kPi * x / l2 + p2);
  }
};

void drawCurve(cv::Mat& canvas, const Curve& c, int thickness) {
  std::vector<cv::Point> pts;
  for (double x = c.x0; x <= c.x1; x += 3.0) pts.emplace_back(cvRound(x * 16), cvRound(c.at(x) * 16));
  if (pts.size() >= 2) cv::polylines(canvas, pts, false, cv::Scalar(1.0), thickness * 4, cv::LINE_AA, 2);
}

}  // namespace

Finger::Finger(uint64_t identity) : identity_(identity) {
  std::mt19937_64 rng(mix(identity, 1));
  centreRow_ = kCanvasRows / 2.0 + uniform(rng, -4, 4);
  radius_ = uniform(rng, 62, 72);
  taper_ = uniform(rng, 0.0, 0.04);
  peak_ = uniform(rng, 58, 72);

  // Veins are drawn at four times the resolution and reduced, for smooth, even lines.
  cv::Mat big = cv::Mat::zeros(kCanvasRows * 4, kCanvasCols * 4, CV_32F);
  const double span = radius_ * 0.8;
  const int mains = std::uniform_int_distribution<int>(4, 7)(rng);
  std::vector<Curve> trunks;
  for (int i = 0; i < mains; ++i) {
    Curve c;
    c.x0 = uniform(rng, -20, 120);
    c.x1 = c.x0 + uniform(rng, 180, 420);
    // Trunks are spread over the finger's width: one in each of `mains` bands.
    c.y0 = centreRow_ - span + (2.0 * span) * (i + uniform(rng, 0.1, 0.9)) / mains;
    c.slope = uniform(rng, -0.35, 0.35);
    c.a1 = uniform(rng, 6, 22);
    c.l1 = uniform(rng, 90, 260);
    c.p1 = uniform(rng, 0, 2 * kPi);
    c.a2 = uniform(rng, 1, 5);
    c.l2 = uniform(rng, 30, 80);
    c.p2 = uniform(rng, 0, 2 * kPi);
    trunks.push_back(c);
    drawCurve(big, c, std::uniform_int_distribution<int>(4, 7)(rng));
  }
  // Branches leave a trunk obliquely and run a shorter way.
  const int branches = std::uniform_int_distribution<int>(4, 9)(rng);
  for (int i = 0; i < branches; ++i) {
    const Curve& t = trunks[static_cast<size_t>(i) % trunks.size()];
    Curve c;
    c.x0 = uniform(rng, t.x0, t.x1 - 40);
    c.x1 = c.x0 + uniform(rng, 40, 140);
    c.y0 = t.at(c.x0);
    c.slope = uniform(rng, 0.3, 0.9) * (rng() & 1 ? 1 : -1);
    c.a1 = uniform(rng, 1, 5);
    c.l1 = uniform(rng, 60, 150);
    c.p1 = uniform(rng, 0, 2 * kPi);
    c.a2 = 0;
    c.l2 = 50;
    c.p2 = 0;
    drawCurve(big, c, std::uniform_int_distribution<int>(3, 5)(rng));
  }
  cv::resize(big, veins_, cv::Size(kCanvasCols, kCanvasRows), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(veins_, veins_, cv::Size(0, 0), 2.2);
  cv::normalize(veins_, veins_, 0.0, 1.0, cv::NORM_MINMAX);
  cv::min(veins_, 1.0, veins_);
}

Pose Finger::samplePose(int sample) const {
  std::mt19937_64 rng(mix(identity_, 1000 + static_cast<uint64_t>(sample)));
  Pose p;
  p.dx = uniform(rng, -8, 8);
  p.dy = uniform(rng, -6, 6);
  p.tilt = uniform(rng, -2.5, 2.5);
  p.exposure = uniform(rng, 0.85, 1.15);
  p.noise = uniform(rng, 0.8, 2.0);
  p.veinDepth = uniform(rng, 0.85, 1.15);
  p.warp = uniform(rng, 0.3, 1.0);
  return p;
}

Pose Finger::samplePose(int sample, Variation variation) const {
  if (variation == Variation::Easy) return samplePose(sample);
  const Ranges& r = variation == Variation::Realistic ? kRealistic : kHard;
  std::mt19937_64 rng(mix(mix(identity_, 40000 + static_cast<uint64_t>(variation)), static_cast<uint64_t>(sample)));
  Pose p;
  p.dx = uniform(rng, -r.along, r.along);
  p.dy = uniform(rng, -r.across, r.across);
  p.tilt = clippedNormal(rng, r.tiltSd, r.tiltMax);
  p.roll = clippedNormal(rng, r.rollSd, r.rollMax);
  p.exposure = uniform(rng, r.exposureLo, r.exposureHi);
  p.lightSlope = uniform(rng, -r.lightSlope, r.lightSlope);
  p.spotGain = uniform(rng, -r.spotGain, r.spotGain);
  p.spotX = uniform(rng, 40, 280);
  p.spotY = uniform(rng, 70, 170);
  p.veinDepth = uniform(rng, r.depthLo, r.depthHi);
  p.veinWidth = uniform(rng, r.widthLo, r.widthHi);
  p.noise = uniform(rng, r.noiseLo, r.noiseHi);
  p.blur = uniform(rng, 0.0, r.blurMax);
  p.warp = uniform(rng, r.warpLo, r.warpHi);
  if (uniform(rng, 0.0, 1.0) < r.poorShare) {
    // One thing went badly wrong: the finger moved, was pressed askew or rolled, lay half
    // outside the window, or the light was far off.
    p.poor = true;
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
        p.blur = uniform(rng, 2.5, 3.5);
        break;
      case 1:
        p.exposure = uniform(rng, 0.45, 0.6);
        break;
      case 2:
        p.roll = signedUniform(rng, 12.0, 20.0);
        break;
      case 3:
        p.dx = signedUniform(rng, 28.0, 40.0);
        break;
      default:
        p.noise = uniform(rng, 4.0, 6.0);
        break;
    }
  }
  return p;
}

cv::Mat Finger::sample(int sample) const {
  return render(samplePose(sample), mix(identity_, 5000 + static_cast<uint64_t>(sample)));
}

cv::Mat Finger::sample(int sample, Variation variation) const {
  if (variation == Variation::Easy) return this->sample(sample);
  const uint64_t seed = mix(mix(identity_, 60000 + static_cast<uint64_t>(variation)), static_cast<uint64_t>(sample));
  return render(samplePose(sample, variation), seed);
}

const char* variationName(Variation v) {
  switch (v) {
    case Variation::Easy:
      return "easy";
    case Variation::Realistic:
      return "realistic";
    default:
      return "hard";
  }
}

const char* const kVariationHelp =
    "Synthetic fingers: every sample is drawn independently from identity, setting and sample.\n"
    "  setting     easy        realistic              hard\n"
    "  along       +-8 px      +-12 px                +-20 px        (uniform, 320 px window)\n"
    "  across      +-6 px      +-6 px                 +-10 px\n"
    "  tilt        +-2.5 deg   sd 1.5, cut 4.5 deg    sd 2.5, cut 7 deg  (refused beyond 4.18)\n"
    "  roll        0           sd 4, cut 12 deg       sd 7, cut 20 deg   (non-rigid, veins at 0.9 r)\n"
    "  exposure    0.85..1.15  0.80..1.25             0.65..1.40     (left after auto-exposure)\n"
    "  uneven light 0          slope +-15%, patch +-15%   slope +-30%, patch +-30%\n"
    "  vein contrast 0.85..1.15  0.70..1.20           0.55..1.30     (pressure, blood flow)\n"
    "  vein width  0           -0.3..+0.6             -0.5..+1.0     (thinner .. wider)\n"
    "  noise sigma 0.8..2.0    1.0..2.5               1.5..3.5       (grey levels)\n"
    "  blur sigma  0           0..0.8 px              0..1.5 px\n"
    "  warp        0.3..1.0 px 0.5..2.0 px            1.0..3.0 px    (skin and tissue)\n"
    "  poor share  0           6%                     12%            (one of: blur 2.5..3.5 px,\n"
    "              exposure 0.45..0.6, roll 12..20 deg, shift 28..40 px, noise 4..6)\n"
    "Based on: SDUMLA-HMT (Yin et al. 2011: 106 subjects, 6 fingers x 6 images, 320 x 240,\n"
    "contact reader with a finger groove), FV-USM (Asaari et al. 2014: 123 subjects, 4 fingers,\n"
    "2 sessions x 6 images, 640 x 480), UTFVP (Ton and Veldhuis 2013: 60 subjects, 6 fingers x 4),\n"
    "MMCBNU_6000 (Lu et al. 2013: 100 subjects, 6 fingers x 10): the groove limits shifts and\n"
    "turns in the plane to a few pixels and degrees; Prommegger et al. 2018 (PLUSVein-FR):\n"
    "finger supports do not prevent roll about the long axis, simple schemes degrade beyond\n"
    "about 10 degrees, hence roll of a few degrees typical with a tail towards 10..20;\n"
    "Maljuric and Grm 2020 (VERA): maximum-curvature features are sensitive to noise and blur;\n"
    "quality studies on SDUMLA-HMT, MMCBNU_6000 and FV-USM drop about the worst 10% of\n"
    "images as poor. The ranges are read from these descriptions, not fitted to their images\n"
    "and never to this matcher's scores.\n";

cv::Mat Finger::render(const Pose& pose, uint64_t noiseSeed) const {
  std::mt19937_64 rng(mix(noiseSeed, 7));
  // Finger in its own coordinates: silhouette with soft edges, brightest along the middle
  // (light through a cylinder), veins absorbing part of it.
  cv::Mat finger(kCanvasRows, kCanvasCols, CV_32F);
  const double background = 8.0;
  const cv::Mat veins = veinsForPose(veins_, pose, centreRow_, radius_, taper_);
  for (int y = 0; y < kCanvasRows; ++y) {
    float* row = finger.ptr<float>(y);
    const float* vein = veins.ptr<float>(y);
    for (int x = 0; x < kCanvasCols; ++x) {
      const double r = radius_ - taper_ * x;
      const double d = std::fabs(y - centreRow_) / r;
      const double edge = 1.0 / (1.0 + std::exp((std::fabs(y - centreRow_) - r) / 1.3));
      const double body = d < 1.0 ? std::sqrt(1.0 - d * d) : 0.0;
      const double light = (0.5 + 0.5 * body) * edge;
      const double absorb = 0.24 * pose.veinDepth * vein[x] * (0.4 + 0.6 * body);
      row[x] = static_cast<float>(peak_ * light * (1.0 - absorb));
    }
  }

  // Elastic deformation: a smooth displacement field of amplitude `warp`.
  cv::Mat mapX(240, 320, CV_32F), mapY(240, 320, CV_32F);
  const double ax = uniform(rng, 0, 2 * kPi), ay = uniform(rng, 0, 2 * kPi);
  const double lx = uniform(rng, 80, 160), ly = uniform(rng, 80, 160);
  const double t = pose.tilt * kPi / 180.0;
  const double ct = std::cos(t), st = std::sin(t);
  const double ox = kCanvasCols / 2.0, oy = kCanvasRows / 2.0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      // Picture pixel -> finger coordinates: undo shift and tilt about the picture centre.
      const double px = x - 160.0 - pose.dx;
      const double py = y - 120.0 - pose.dy;
      double fx = ct * px - st * py + ox;
      double fy = st * px + ct * py + oy;
      fx += pose.warp * std::sin(2 * kPi * fy / ly + ax);
      fy += pose.warp * std::sin(2 * kPi * fx / lx + ay);
      mapX.at<float>(y, x) = static_cast<float>(fx);
      mapY.at<float>(y, x) = static_cast<float>(fy);
    }
  }
  cv::Mat picture;
  cv::remap(finger, picture, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  if (pose.lightSlope != 0.0 || pose.spotGain != 0.0) {
    // Uneven backlight: a slope along the finger and one broad patch (sigma 60 px).
    for (int y = 0; y < 240; ++y) {
      float* row = picture.ptr<float>(y);
      for (int x = 0; x < 320; ++x) {
        const double ex = (x - pose.spotX) / 60.0, ey = (y - pose.spotY) / 60.0;
        const double gain =
            1.0 + pose.lightSlope * (x - 160.0) / 320.0 + pose.spotGain * std::exp(-0.5 * (ex * ex + ey * ey));
        row[x] = static_cast<float>(row[x] * std::max(gain, 0.0));
      }
    }
  }
  if (pose.blur > 0.0) cv::GaussianBlur(picture, picture, cv::Size(0, 0), pose.blur);

  cv::Mat noise(240, 320, CV_32F);
  std::normal_distribution<float> gauss(0.0f, static_cast<float>(pose.noise));
  for (int y = 0; y < 240; ++y) {
    float* n = noise.ptr<float>(y);
    for (int x = 0; x < 320; ++x) n[x] = gauss(rng);
  }
  cv::Mat out = picture * pose.exposure + background + noise;
  cv::Mat grey;
  out.convertTo(grey, CV_8U);
  return grey;
}

SynthFingerSource::SynthFingerSource(uint64_t identity, int firstSample)
    : finger_(std::make_unique<Finger>(identity)), sample_(firstSample) {}

void SynthFingerSource::setIdentity(uint64_t identity, int firstSample) {
  finger_ = std::make_unique<Finger>(identity);
  sample_ = firstSample;
  placed_ = false;
}

void SynthFingerSource::onFingerPlaced() {
  // The first placement shows the first sample; each later one the next.
  if (placed_) ++sample_;
  placed_ = true;
}

void SynthFingerSource::render(uint8_t* out, int width, int height, const sim::SensorSettings& settings,
                               bool fingerPresent) {
  if (out == nullptr || width <= 0 || height <= 0) return;
  const double response = sim::sensorResponse(settings);
  Pose pose = finger_->samplePose(sample_);
  pose.exposure *= response;
  cv::Mat picture;
  const uint64_t seed = mix(finger_->identity(), 90000 + settings.grabIndex);
  if (fingerPresent) {
    picture = finger_->render(pose, seed);
  } else {
    Pose empty = pose;
    empty.exposure = 0.0;
    picture = finger_->render(empty, seed);
  }
  cv::Mat sized;
  if (width == picture.cols && height == picture.rows)
    sized = picture;
  else
    cv::resize(picture, sized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  for (int y = 0; y < height; ++y)
    std::copy(sized.ptr<uint8_t>(y), sized.ptr<uint8_t>(y) + width, out + static_cast<size_t>(y) * width);
}

void installSyntheticFingers(uint64_t identity) {
  sim::setDefaultImageSourceFactory(
      [identity] { return std::unique_ptr<sim::FingerImageSource>(new SynthFingerSource(identity)); });
}

bool parseSynthIdentity(const std::string& text, uint64_t& identity) {
  // strtoull alone would take blanks, signs ("-1" wraps) and trailing text.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  errno = 0;
  const unsigned long long id = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  identity = static_cast<uint64_t>(id);
  return true;
}

namespace {

// $SENTROVA_VEIN_SYNTH_FINGER=<identity>: simulated readers serve synthetic fingers.
const bool g_installedFromSetting = [] {
  const std::string v = platform::setting("SENTROVA_VEIN_SYNTH_FINGER");
  if (v.empty()) return false;
  uint64_t id = 0;
  if (!parseSynthIdentity(v, id)) {
    std::fprintf(stderr,
                 "SENTROVA_VEIN_SYNTH_FINGER=%s: refused: expected a decimal identity number (0 to "
                 "18446744073709551615); the simulated reader serves its default pictures\n",
                 v.c_str());
    return false;
  }
  installSyntheticFingers(id);
  return true;
}();

}  // namespace

}  // namespace digivas::synth
