// Frame sequences for the liveness detector, composed from the shared face pictures.
//
// Live person: the picture is the head layer (a feathered head ellipse) over a static
// background; the head sways by a few pixels and the eyes blink. A closed or closing
// eye is drawn from the face's own skin: inside an eye ellipse, above the descending lid
// line, the pixels are replaced by the cheek texture found 0.45 eye distances below
// (its mean moved halfway to the mean of the skin just above the eye), with a soft edge
// and a darker lash line along the lid.
// Printed photo: a still of the person, blurred by printing and re-capture, with lower
// contrast and a fine print pattern, on white paper with a 10-pixel margin, held in
// front of a room and moved rigidly (shift and small rotation).
// Screen replay: the live video shown on a display: brighter, soft (display and
// re-capture), with a faint
// pixel grid, inside a dark bezel, held in front of a room with small rigid motion.
// Cut-out, close and bent photos and the full-view screen show the same content
// without any border in view. Dark and over-bright variants scale the whole frame's
// grey levels; the camera conditions (noise, JPEG, blur, exposure, low light, head
// motion, dropped frames) act on the composed frame or on the timing.
// Real closed eyes: for Yale subjects the "wink" picture, warped onto the open face by
// the eye centres, supplies its closed eye for fully closed frames, and the "sleepy"
// picture the half-closed ones; other eyes get the drawn lid.
// The eye boxes are as wide as the eye localiser (PupilFinder) reports them on the
// clean scene, relative to the eye distance.
#include "liveness_fixtures.h"
#include "eye_lid.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "PupilFinder.h"

namespace nictora_fixtures {

namespace fs = std::filesystem;

static constexpr int kW = 640, kH = 480;

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Live:
      return "live";
    case Kind::Photo:
      return "photo";
    case Kind::Screen:
      return "screen";
    case Kind::CutPhoto:
      return "cutphoto";
    case Kind::ClosePhoto:
      return "closephoto";
    case Kind::BentPhoto:
      return "bentphoto";
    case Kind::FullScreen:
      return "fullscreen";
  }
  return "?";
}
const char* LightName(Light l) { return l == Light::Normal ? "normal" : l == Light::Dark ? "dark" : "bright"; }
const char* ConditionName(Condition c) {
  switch (c) {
    case Condition::Clean:
      return "clean";
    case Condition::Noise:
      return "noise";
    case Condition::Jpeg:
      return "jpeg";
    case Condition::Blur:
      return "blur";
    case Condition::Exposure:
      return "exposure";
    case Condition::LowLight:
      return "lowlight";
    case Condition::HeadMotion:
      return "headmotion";
    case Condition::Dropped:
      return "dropped";
  }
  return "?";
}

static std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string cell;
  while (std::getline(ss, cell, ',')) out.push_back(cell);
  return out;
}

namespace {

// Mean of the darkest tenth of the pixels around an eye centre: a closed eye shows no
// dark pupil or iris and scores brighter.
double eyeDarkness(const cv::Mat& grey, cv::Point2f c, double D) {
  cv::Rect r(int(c.x - 0.2 * D), int(c.y - 0.1 * D), int(0.4 * D) + 1, int(0.2 * D) + 1);
  r &= cv::Rect(0, 0, grey.cols, grey.rows);
  if (r.area() < 4) return 0;
  std::vector<uint8_t> v;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) v.push_back(grey.at<uint8_t>(y, x));
  std::sort(v.begin(), v.end());
  size_t n = std::max<size_t>(1, v.size() / 10);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += v[i];
  return sum / double(n);
}

// Similarity transform that takes the eye centres (a0, a1) to (b0, b1).
cv::Mat eyeSimilarity(cv::Point2f a0, cv::Point2f a1, cv::Point2f b0, cv::Point2f b1) {
  std::complex<double> za(a1.x - a0.x, a1.y - a0.y), zb(b1.x - b0.x, b1.y - b0.y);
  std::complex<double> k = std::abs(za) > 1e-6 ? zb / za : 1.0;
  std::complex<double> t = std::complex<double>(b0.x, b0.y) - k * std::complex<double>(a0.x, a0.y);
  return (cv::Mat_<double>(2, 3) << k.real(), -k.imag(), t.real(), k.imag(), k.real(), t.imag());
}

}  // namespace

std::vector<FaceSource> LoadFaces(const std::string& dataDir) {
  std::vector<FaceSource> out, closed;
  for (const char* set : {"orl", "yale"}) {
    fs::path base = fs::path(dataDir) / "faces" / set;
    std::ifstream in(base / "eyes.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> c = splitCsv(line);
      if (c.size() < 9) continue;
      const std::string& file = c[0];
      FaceSource s;
      s.yale = std::string(set) == "yale";
      s.image = cv::imread((base / file).string(), cv::IMREAD_GRAYSCALE);
      if (s.image.empty()) continue;
      s.leftEye = {std::stof(c[1]), std::stof(c[2])};
      s.rightEye = {std::stof(c[3]), std::stof(c[4])};
      float l = std::stof(c[5]), t = std::stof(c[6]), r = std::stof(c[7]), b = std::stof(c[8]);
      s.face = cv::Rect2f(l, t, r - l, b - t);
      std::string stem = file.substr(0, file.rfind('.'));
      s.name = std::string(set) + "/" + stem;
      s.subject = std::string(set) + "/" + (s.yale ? stem.substr(0, stem.find('.')) : stem.substr(0, stem.find('/')));
      const bool shut = file.find("wink") != std::string::npos || file.find("sleepy") != std::string::npos;
      (shut ? closed : out).push_back(std::move(s));
    }
  }
  for (FaceSource& s : out) {
    if (!s.yale) continue;
    for (const FaceSource& c : closed) {
      if (c.subject != s.subject) continue;
      cv::Mat warped;
      cv::warpAffine(c.image, warped, eyeSimilarity(c.leftEye, c.rightEye, s.leftEye, s.rightEye), s.image.size(),
                     cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      if (c.name.find("wink") != std::string::npos) {
        const cv::Point2f d = s.rightEye - s.leftEye;
        const double D = std::sqrt(d.x * d.x + d.y * d.y);
        double g0 = eyeDarkness(warped, s.leftEye, D) - eyeDarkness(s.image, s.leftEye, D);
        double g1 = eyeDarkness(warped, s.rightEye, D) - eyeDarkness(s.image, s.rightEye, D);
        // The winked eye is the one that lost its dark pupil.
        if (std::max(g0, g1) > 8.0) {
          s.winkImage = warped;
          s.winkEye = g0 > g1 ? 0 : 1;
        }
      } else {
        s.sleepyImage = warped;
      }
    }
  }
  return out;
}

bool HeldOut(const FaceSource& s) {
  if (s.yale) return s.subject == "yale/subject09" || s.subject == "yale/subject10";
  int n = std::atoi(s.subject.c_str() + 5);
  return n >= 31;
}

namespace {

// Smooth room background: a gradient with soft blotches, no sharp edges.
cv::Mat makeRoom(uint32_t seed) {
  cv::RNG rng(seed * 2654435761u + 17);
  cv::Mat room(kH, kW, CV_32F);
  double g0 = rng.uniform(80.0, 140.0), gx = rng.uniform(-0.06, 0.06), gy = rng.uniform(-0.06, 0.06);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) room.at<float>(y, x) = float(g0 + gx * (x - 320) + gy * (y - 240));
  cv::Mat blot(kH / 16, kW / 16, CV_32F);
  rng.fill(blot, cv::RNG::NORMAL, 0, 18);
  cv::Mat big;
  cv::resize(blot, big, room.size(), 0, 0, cv::INTER_CUBIC);
  cv::GaussianBlur(big, big, cv::Size(0, 0), 10);
  room += big;
  // Fine texture of a wall.
  cv::Mat fine(kH, kW, CV_32F);
  rng.fill(fine, cv::RNG::NORMAL, 0, 3);
  cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.0);
  room += fine;
  return room;
}

uint32_t mix(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Pastes the eye region of an aligned picture of the same face (a real closed eye) over
// one eye of a float image, its level matched to the skin around the eye.
void pasteEye(cv::Mat& img, const cv::Mat& shut, cv::Point2f c, double D) {
  const double a = 0.3 * D, b = 0.17 * D;
  const int x0 = std::max(0, int(c.x - 1.5 * a)), x1 = std::min(img.cols - 1, int(c.x + 1.5 * a));
  const int y0 = std::max(0, int(c.y - 1.6 * b)), y1 = std::min(img.rows - 1, int(c.y + 1.6 * b));
  double si = 0, ss = 0;
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      double ex = (x - c.x) / a, ey = (y - c.y) / b;
      double r = std::sqrt(ex * ex + ey * ey);
      if (r > 1.1 && r < 1.5) si += img.at<float>(y, x), ss += shut.at<float>(y, x), ++n;
    }
  const float offset = n ? float((si - ss) / n) : 0.0f;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      double ex = (x - c.x) / a, ey = (y - c.y) / b;
      double r = std::sqrt(ex * ex + ey * ey);
      float w = SmoothStep01(float((1.15 - r) / 0.3));
      if (w <= 0) continue;
      float& v = img.at<float>(y, x);
      v = v * (1 - w) + (shut.at<float>(y, x) + offset) * w;
    }
}

cv::Mat toGrey(const cv::Mat& f) {
  cv::Mat g;
  f.convertTo(g, CV_8U);  // saturates
  return g;
}

void applyLight(cv::Mat& f, Light l) {
  if (l == Light::Dark)
    f = f * 0.5;
  else if (l == Light::Bright)
    f = f * 1.3 + 55.0;
}

cv::Point2f apply(const cv::Matx23d& m, cv::Point2f p) {
  return {float(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)), float(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2))};
}

// Rotation by `deg` about `c`, then a shift.
cv::Matx23d rigid(cv::Point2f c, double deg, cv::Point2f shift, double scale = 1.0) {
  cv::Mat r = cv::getRotationMatrix2D(c, deg, scale);
  cv::Matx23d m;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) m(y, x) = r.at<double>(y, x);
  m(0, 2) += shift.x;
  m(1, 2) += shift.y;
  return m;
}

cv::Rect2f boundsOf(const cv::Matx23d& m, const cv::Rect2f& r) {
  cv::Point2f p[4] = {apply(m, r.tl()), apply(m, {r.x + r.width, r.y}), apply(m, {r.x, r.y + r.height}),
                      apply(m, r.br())};
  // The face detector reports an upright box of the face's size around its centre.
  cv::Point2f c = (p[0] + p[3]) * 0.5f;
  double s = std::sqrt(std::fabs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
  return cv::Rect2f(c.x - float(r.width * s / 2), c.y - float(r.height * s / 2), float(r.width * s),
                    float(r.height * s));
}

// The fine print pattern of a photo, and the pixel grid of a display (a factor per pixel).
const cv::Mat& printPattern() {
  static const cv::Mat m = [] {
    cv::Mat p(kH, kW, CV_32F);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) p.at<float>(y, x) = float(5.0 * std::sin(2 * CV_PI * (x + y) / 3.3));
    return p;
  }();
  return m;
}
const cv::Mat& pixelGrid() {
  static const cv::Mat m = [] {
    cv::Mat p(kH, kW, CV_32F);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) p.at<float>(y, x) = (x % 3 == 0 || y % 3 == 0) ? 0.93f : 1.0f;
    return p;
  }();
  return m;
}

// One positioner per thread: the eye localiser is not shared between threads.
struct Positioner {
  void* p = CreateEyePositionerVLight();
  ~Positioner() { DestroyEyePositionerVLight(p); }
};

}  // namespace

cv::Mat NormaliseFace(const cv::Mat& grey, cv::Point2f left, cv::Point2f right) {
  double dx = right.x - left.x, dy = right.y - left.y;
  double d = std::sqrt(dx * dx + dy * dy);
  if (d < 1e-6) d = 1e-6;
  double s = 52.0 / d, ca = dx / d, sa = dy / d;
  // dst = s * R(-angle) * (p - left) + (30, 44)
  cv::Matx23d m(s * ca, s * sa, 0, -s * sa, s * ca, 0);
  m(0, 2) = 30 - (m(0, 0) * left.x + m(0, 1) * left.y);
  m(1, 2) = 44 - (m(1, 0) * left.x + m(1, 1) * left.y);
  cv::Mat out;
  cv::warpAffine(grey, out, cv::Mat(m), cv::Size(112, 144), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

SequenceGenerator::SequenceGenerator(const FaceSource& src, const SequenceSpec& spec) : spec_(spec), src_(src) {
  composeScene();
  int cam = 0;
  for (int i = 0; i < spec_.frames; ++i) {
    cameraFrames_.push_back(cam);
    // A busy pipeline skips camera frames: gaps of 1, 2 or 3 (on average 2).
    uint32_t h = mix(spec_.seed ^ 0xd209u, uint32_t(i)) % 4;
    cam += spec_.condition == Condition::Dropped ? (h == 0 ? 1 : h == 3 ? 3 : 2) : 1;
  }
  if (!spec_.blinkStarts.empty() || !spec_.defaultBlinks || IsPhoto(spec_.kind)) {
    blinks_ = spec_.blinkStarts;
  } else {
    int f = 12 + int(mix(spec_.seed, 99) % 6);
    while (f < cam) {
      blinks_.push_back(f);
      f += 24 + int(mix(spec_.seed, f) % 11);
    }
  }
}

void SequenceGenerator::composeScene() {
  room_ = makeRoom(spec_.seed ^ 0x5a5au);
  cv::Mat pic, winkPic, sleepyPic;
  src_.image.convertTo(pic, CV_32F);
  if (!src_.winkImage.empty()) src_.winkImage.convertTo(winkPic, CV_32F);
  if (!src_.sleepyImage.empty()) src_.sleepyImage.convertTo(sleepyPic, CV_32F);
  winkEye_ = src_.winkEye;
  if (src_.yale) {
    // Scaled by 2 the picture is a camera frame (486 rows, 3 cut at top and bottom).
    auto toScene = [](const cv::Mat& p) {
      cv::Mat big;
      cv::resize(p, big, cv::Size(640, 486), 0, 0, cv::INTER_LINEAR);
      return cv::Mat(big(cv::Rect(0, 3, kW, kH)).clone());
    };
    scene_ = toScene(pic);
    if (!winkPic.empty()) wink_ = toScene(winkPic);
    if (!sleepyPic.empty()) sleepy_ = toScene(sleepyPic);
    background_ = scene_.clone();
    auto map = [](cv::Point2f p) { return cv::Point2f(p.x * 2 + 0.5f, p.y * 2 + 0.5f - 3); };
    eyes_[0] = map(src_.leftEye);
    eyes_[1] = map(src_.rightEye);
    face_ = cv::Rect2f(src_.face.x * 2, src_.face.y * 2 - 3, src_.face.width * 2, src_.face.height * 2);
    alpha_ = cv::Mat::zeros(kH, kW, CV_32F);
  } else {
    const float s = 2.6f;
    cv::Mat big;
    cv::resize(pic, big, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::Point2f eyeMid = (src_.leftEye + src_.rightEye) * 0.5f * s;
    int ox = int(std::lround(320 - eyeMid.x)), oy = int(std::lround(205 - eyeMid.y));
    ox = std::clamp(ox, 0, kW - big.cols);
    oy = std::clamp(oy, 0, kH - big.rows);
    background_ = makeRoom(spec_.seed ^ 0xa5a5u);
    cv::Mat placed = background_.clone();
    big.copyTo(placed(cv::Rect(ox, oy, big.cols, big.rows)));
    auto map = [&](cv::Point2f p) { return cv::Point2f(p.x * s + ox + 0.5f * (s - 1), p.y * s + oy + 0.5f * (s - 1)); };
    eyes_[0] = map(src_.leftEye);
    eyes_[1] = map(src_.rightEye);
    cv::Rect2f fb(src_.face.x * s + ox, src_.face.y * s + oy, src_.face.width * s, src_.face.height * s);
    face_ = fb & cv::Rect2f(float(ox), float(oy), float(big.cols), float(big.rows));
    // Picture area (less a margin) as the head layer, feathered into the room.
    cv::Mat m = cv::Mat::zeros(kH, kW, CV_32F);
    m(cv::Rect(ox + 8, oy + 8, big.cols - 16, big.rows - 16)).setTo(1.0f);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 5);
    scene_ = placed.mul(m) + background_.mul(1.0f - m);
    alpha_ = cv::Mat::zeros(kH, kW, CV_32F);
  }
  cv::Point2f d = eyes_[1] - eyes_[0];
  eyeDist_ = std::sqrt(d.x * d.x + d.y * d.y);
  // Head mask: an ellipse around the face, feathered.
  cv::Point2f fc(face_.x + face_.width / 2, face_.y + face_.height / 2);
  cv::ellipse(alpha_, cv::Point(int(fc.x), int(fc.y)), cv::Size(int(face_.width * 0.62f), int(face_.height * 0.72f)), 0,
              0, 360, cv::Scalar(1.0), -1);
  cv::GaussianBlur(alpha_, alpha_, cv::Size(0, 0), 8);
  // Eye widths as the eye localiser reports them on the clean scene.
  static thread_local Positioner pos;
  cv::Mat g = toGrey(scene_);
  FaceRect fr{int(face_.x), int(face_.y), int(face_.x + face_.width), int(face_.y + face_.height), 0, 0};
  EyePositionResult r{};
  if (pos.p && PupilFinder(&r, pos.p, g.data, kW, kH, fr) == 0) {
    double dx = r.secondX - r.firstX, dy = r.secondY - r.firstY, dd = std::sqrt(dx * dx + dy * dy);
    if (dd > 10 && r.firstWidth > 0 && r.secondWidth > 0) {
      eyeWidthRatio_ = 0.5 * (r.firstWidth + r.secondWidth) / dd;
      eyeHalfRatio_ = 0.5 * (r.firstHalfWidth + r.secondHalfWidth) / dd;
    }
  }
}

float SequenceGenerator::opennessAt(int index) const {
  static const float kBlink[4] = {0.35f, 0.0f, 0.0f, 0.55f};
  for (int b : blinks_)
    if (index >= b && index < b + 4) return kBlink[index - b];
  return 1.0f;
}

cv::Mat SequenceGenerator::renderPerson(float openness, const cv::Matx23d& motion) const {
  cv::Mat head = scene_.clone();
  for (int k = 0; k < 2; ++k) {
    if (openness == 0.0f && k == winkEye_ && !wink_.empty())
      pasteEye(head, wink_, eyes_[k], eyeDist_);
    else if (openness > 0.0f && openness < 0.5f && !sleepy_.empty())
      pasteEye(head, sleepy_, eyes_[k], eyeDist_);
    else
      DrawEyeLid(head, eyes_[k], eyeDist_, openness);
  }
  if (motion == cv::Matx23d(1, 0, 0, 0, 1, 0)) return head;
  cv::Mat moved, a;
  cv::warpAffine(head, moved, cv::Mat(motion), head.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::warpAffine(alpha_, a, cv::Mat(motion), head.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return moved.mul(a) + background_.mul(1.0f - a);
}

void SequenceGenerator::applyCamera(cv::Mat& img, int cam) const {
  const uint32_t seed = spec_.seed;
  const Condition c = spec_.condition;
  applyLight(img, spec_.light);
  double sigma = 1.5;
  if (c == Condition::Noise) sigma = 6.0;
  if (c == Condition::LowLight) {
    // Little light: the camera's gain lifts the signal and its noise.
    img = img * 0.35;
    sigma = 4.5;
  }
  if (c == Condition::Exposure) {
    // Auto exposure corrects in steps of up to 15% every 20..40 frames; the lamp flickers by 2%.
    double gain = 1.0;
    for (int f = 20 + int(mix(seed, 7) % 21); f <= cam; f += 20 + int(mix(seed, uint32_t(f)) % 21))
      gain = 0.85 + 0.3 * (mix(seed, uint32_t(f) + 5u) % 1000) / 999.0;
    gain *= 1.0 + 0.02 * std::sin(2 * CV_PI * cam * 0.37 + (seed % 7));
    img = img * gain;
  }
  if (c == Condition::Blur) {
    if (seed % 2 == 0) {
      double s = 1.0 + (mix(seed, 3) % 1000) / 999.0;
      cv::GaussianBlur(img, img, cv::Size(0, 0), s);
    } else {
      int len = 3 + int(mix(seed, uint32_t(cam) + 11u) % 7);
      double ang = (mix(seed, uint32_t(cam) + 13u) % 180) * CV_PI / 180;
      cv::Mat k = cv::Mat::zeros(len, len, CV_32F);
      cv::Point2f m((len - 1) / 2.0f, (len - 1) / 2.0f);
      cv::line(k, m - cv::Point2f(float(std::cos(ang) * len / 2), float(std::sin(ang) * len / 2)),
               m + cv::Point2f(float(std::cos(ang) * len / 2), float(std::sin(ang) * len / 2)), cv::Scalar(1.0), 1);
      k /= std::max(1.0, cv::sum(k)[0]);
      cv::filter2D(img, img, -1, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    }
  }
  cv::Mat noise(kH, kW, CV_32F);
  cv::RNG rng(mix(seed, uint32_t(cam) + 1000));
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  img += noise;
}

Frame SequenceGenerator::frame(int index) const {
  Frame fr;
  const int cam = cameraFrames_[size_t(std::clamp(index, 0, spec_.frames - 1))];
  fr.cameraFrame = cam;
  const double t = cam / 15.0;
  const uint32_t seed = spec_.seed;
  const double ph = (seed % 628) / 100.0;
  const Kind kind = spec_.kind;
  cv::Point2f eyes[2];
  cv::Rect2f face;
  cv::Mat img;
  float open = opennessAt(cam);
  // Head motion of a live person (also what a replayed video shows): sway, and with
  // the head-motion condition larger sway and small rotations.
  const bool bigMotion = spec_.condition == Condition::HeadMotion;
  const double amp = bigMotion ? 3.2 : 1.0;
  cv::Point2f sway(float(amp * 2.5 * std::sin(2 * CV_PI * t / 2.9 + ph)),
                   float(amp * 1.5 * std::sin(2 * CV_PI * t / 3.7 + 2 * ph)));
  const cv::Point2f fc(face_.x + face_.width / 2, face_.y + face_.height / 2);
  const cv::Matx23d head = rigid(fc, bigMotion ? 3.0 * std::sin(2 * CV_PI * t / 3.3 + ph) : 0.0, sway);
  if (kind == Kind::Live) {
    img = renderPerson(open, head);
    for (int k = 0; k < 2; ++k) eyes[k] = apply(head, eyes_[k]);
    face = boundsOf(head, face_);
  } else {
    const cv::Matx23d still(1, 0, 0, 0, 1, 0);
    const cv::Matx23d& shownMotion = IsPhoto(kind) ? still : head;
    cv::Mat shown = renderPerson(IsPhoto(kind) ? 1.0f : open, shownMotion);
    if (IsPhoto(kind)) {
      cv::GaussianBlur(shown, shown, cv::Size(0, 0), 1.4);
      shown = shown * 0.82 + 22.0;
      shown += printPattern();
      open = 1.0f;
    } else {
      cv::GaussianBlur(shown, shown, cv::Size(0, 0), 1.1);
      shown = shown * 0.9 + 40.0;
      shown = shown.mul(pixelGrid());
    }
    cv::Point2f e0 = apply(shownMotion, eyes_[0]), e1 = apply(shownMotion, eyes_[1]);
    cv::Rect2f shownFace = boundsOf(shownMotion, face_);
    // How the picture is held: hand motion (shift and rotation about the picture centre).
    const bool close = kind == Kind::ClosePhoto || kind == Kind::BentPhoto || kind == Kind::FullScreen;
    double angleAmp = IsPhoto(kind) ? 1.5 : 0.8, shiftAmp = IsPhoto(kind) ? 6 : 3;
    double ang = angleAmp * std::sin(2 * CV_PI * t / 2.3 + ph);
    cv::Point2f sh(float(shiftAmp * std::sin(2 * CV_PI * t / 3.1 + ph)),
                   float(0.6 * shiftAmp * std::sin(2 * CV_PI * t / 2.6)));
    cv::Mat layer, mask;
    cv::Point2f centre = fc;
    double scale = 1.0;
    if (kind == Kind::Photo || kind == Kind::Screen) {
      const float margin = kind == Kind::Photo ? 10.0f : 16.0f;
      // The picture area around the face; paper margin or bezel around it.
      cv::Rect2f area(face_.x - 0.35f * face_.width, face_.y - 0.28f * face_.height, face_.width * 1.7f,
                      face_.height * 1.5f);
      area &= cv::Rect2f(margin + 2, margin + 2, kW - 2 * margin - 4, kH - 2 * margin - 4);
      layer = cv::Mat::zeros(kH, kW, CV_32F);
      mask = cv::Mat::zeros(kH, kW, CV_32F);
      cv::Rect inner(int(area.x), int(area.y), int(area.width), int(area.height));
      cv::Rect outer(inner.x - int(margin), inner.y - int(margin), inner.width + 2 * int(margin),
                     inner.height + 2 * int(margin));
      outer &= cv::Rect(0, 0, kW, kH);
      layer(outer).setTo(kind == Kind::Photo ? 232.0f : 18.0f);
      shown(inner).copyTo(layer(inner));
      mask(outer).setTo(1.0f);
      centre = cv::Point2f(outer.x + outer.width / 2.0f, outer.y + outer.height / 2.0f);
    } else if (kind == Kind::CutPhoto) {
      // Cut along the face outline: the head ellipse with a sharp paper edge.
      layer = shown;
      cv::threshold(alpha_, mask, 0.5, 1.0, cv::THRESH_BINARY);
      cv::GaussianBlur(mask, mask, cv::Size(0, 0), 0.8);
    } else {
      // Held close or filling the view: the whole frame is picture, no border in view.
      layer = shown;
      mask = cv::Mat::ones(kH, kW, CV_32F);
      scale = kind == Kind::BentPhoto ? 1.15 : 1.3;
    }
    cv::Matx23d m = rigid(centre, ang, sh, scale);
    cv::Mat wl, wm;
    const int border = close ? cv::BORDER_REFLECT : cv::BORDER_CONSTANT;
    cv::warpAffine(layer, wl, cv::Mat(m), layer.size(), cv::INTER_LINEAR, border, cv::Scalar(0));
    cv::warpAffine(mask, wm, cv::Mat(m), layer.size(), cv::INTER_LINEAR, border, cv::Scalar(0));
    eyes[0] = apply(m, e0);
    eyes[1] = apply(m, e1);
    face = boundsOf(m, shownFace);
    if (kind == Kind::BentPhoto) {
      // The paper bends about a vertical axis through the face, more or less as it moves:
      // the sides fall back (compressed towards the axis) and rise.
      const double k = 0.10 + 0.08 * std::sin(2 * CV_PI * t / 1.9 + ph);
      const double R = 0.5 * kW, ax = (eyes[0].x + eyes[1].x) * 0.5;
      cv::Mat mx(kH, kW, CV_32F), my(kH, kW, CV_32F);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          double u = (x - ax) / R;
          mx.at<float>(y, x) = float(ax + (x - ax) * (1.0 + k * u * u));
          my.at<float>(y, x) = float(y + 12.0 * k * u * u * ((y - 240.0) / 240.0));
        }
      cv::remap(wl, wl, mx, my, cv::INTER_LINEAR, cv::BORDER_REFLECT);
      // Points move the other way: solve x = ax + (x' - ax)(1 + k u'^2) for x'.
      auto bend = [&](cv::Point2f p) {
        double xs = p.x;
        for (int it = 0; it < 8; ++it) {
          double u = (xs - ax) / R;
          xs = ax + (p.x - ax) / (1.0 + k * u * u);
        }
        double u = (xs - ax) / R;
        return cv::Point2f(float(xs), float(p.y - 12.0 * k * u * u * ((p.y - 240.0) / 240.0)));
      };
      eyes[0] = bend(eyes[0]);
      eyes[1] = bend(eyes[1]);
    }
    img = wl.mul(wm) + room_.mul(1.0f - wm);
  }
  applyCamera(img, cam);
  fr.grey = toGrey(img);
  if (spec_.condition == Condition::Jpeg) {
    std::vector<uchar> bytes;
    const int q = 60 + int(mix(seed, 31) % 36);
    cv::imencode(".jpg", fr.grey, bytes, {cv::IMWRITE_JPEG_QUALITY, q});
    fr.grey = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
  }
  fr.openness[0] = fr.openness[1] = open;
  fr.eyeCentre[0] = eyes[0];
  fr.eyeCentre[1] = eyes[1];
  // What the detectors would report: a jittered face box and eye centres, and eye widths
  // in the eye localiser's proportion to the eye distance.
  auto jit = [&](uint32_t k, int amp) { return int(mix(mix(seed, uint32_t(cam)), k) % uint32_t(2 * amp + 1)) - amp; };
  fr.face[0] = int(std::lround(face.x)) + jit(1, 2);
  fr.face[1] = int(std::lround(face.y)) + jit(2, 2);
  fr.face[2] = int(std::lround(face.x + face.width)) + jit(3, 2);
  fr.face[3] = int(std::lround(face.y + face.height)) + jit(4, 2);
  cv::Point2f dd = eyes[1] - eyes[0];
  const double D = std::sqrt(dd.x * dd.x + dd.y * dd.y);
  int w = int(std::lround(eyeWidthRatio_ * D)), half = int(std::lround(eyeHalfRatio_ * D));
  // The localiser's centres wander by about 2 pixels from frame to frame (up to 4) and
  // its widths by a few pixels.
  for (int k = 0; k < 2; ++k) {
    fr.eyes[4 * k + 0] = int(std::lround(eyes[k].x)) + jit(10 + k, 2);
    fr.eyes[4 * k + 1] = int(std::lround(eyes[k].y)) + jit(20 + k, 2);
    const int dw = jit(30 + k, 3);
    fr.eyes[4 * k + 2] = w + dw;
    fr.eyes[4 * k + 3] = half + dw / 2;
  }
  fr.eyes[8] = 80;
  fr.normFace = NormaliseFace(fr.grey, eyes[0], eyes[1]);
  return fr;
}

bool WriteSequence(const SequenceGenerator& g, const std::string& dir, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream csv(fs::path(dir) / "frames.csv");
  if (!csv) {
    if (error) *error = "cannot write " + dir + "/frames.csv";
    return false;
  }
  csv << "frame,file,face_left,face_top,face_right,face_bottom,"
         "eye1_x,eye1_y,eye1_width,eye1_half_width,eye2_x,eye2_y,eye2_width,eye2_half_width,pair_score,"
         "openness,kind,light,condition,camera_frame\n";
  for (int i = 0; i < g.frameCount(); ++i) {
    Frame f = g.frame(i);
    char name[32];
    std::snprintf(name, sizeof name, "frame%04d.png", i);
    if (!cv::imwrite((fs::path(dir) / name).string(), f.grey)) {
      if (error) *error = std::string("cannot write ") + name;
      return false;
    }
    csv << i << ',' << name;
    for (int k = 0; k < 4; ++k) csv << ',' << f.face[k];
    for (int k = 0; k < 9; ++k) csv << ',' << f.eyes[k];
    csv << ',' << f.openness[0] << ',' << KindName(g.spec().kind) << ',' << LightName(g.spec().light) << ','
        << ConditionName(g.spec().condition) << ',' << f.cameraFrame << '\n';
  }
  return bool(csv);
}

}  // namespace nictora_fixtures
