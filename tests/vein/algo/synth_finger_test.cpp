// Synthetic fingers and their image source for the simulated reader.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth_finger.h"

using namespace digivas;

namespace {

double meanOf(const std::vector<uint8_t>& v) {
  double s = 0;
  for (uint8_t b : v) s += b;
  return s / static_cast<double>(v.size());
}

sim::SensorSettings nominal() {
  sim::SensorSettings s;
  s.exposure = 256;
  for (int& g : s.gain) g = 32;
  for (uint8_t& b : s.backlight) b = 63;
  s.fingerState = 3;
  return s;
}

}  // namespace

TEST(SynthFinger, SamplesAreFixedByIdentityAndDifferBetweenSamples) {
  const synth::Finger a(5), b(5), c(6);
  const cv::Mat a0 = a.sample(0), b0 = b.sample(0), a1 = a.sample(1), c0 = c.sample(0);
  ASSERT_EQ(a0.size(), cv::Size(320, 240));
  ASSERT_EQ(a0.type(), CV_8UC1);
  EXPECT_EQ(cv::norm(a0, b0, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(a0, a1, cv::NORM_L1), 0.0);
  EXPECT_GT(cv::norm(a0, c0, cv::NORM_L1), 0.0);
  // Dark background above and below, brighter finger across the middle.
  EXPECT_LT(cv::mean(a0.rowRange(0, 20))[0], 20.0);
  EXPECT_GT(cv::mean(a0.rowRange(110, 130))[0], 40.0);
}

TEST(SynthFingerSource, FollowsTheSensorAndThePlacements) {
  synth::SynthFingerSource source(9);
  std::vector<uint8_t> img(320 * 240), dim(320 * 240), empty(320 * 240);
  sim::SensorSettings s = nominal();
  source.onFingerPlaced();
  EXPECT_EQ(source.currentSample(), 0);
  source.render(img.data(), 320, 240, s, true);
  s.exposure = 128;
  source.render(dim.data(), 320, 240, s, true);
  EXPECT_LT(meanOf(dim), meanOf(img) * 0.75);
  source.render(empty.data(), 320, 240, s, false);
  EXPECT_LT(meanOf(empty), 12.0);
  // The next placement shows the next sample; a VGA request gets a VGA picture.
  source.onFingerPlaced();
  EXPECT_EQ(source.currentSample(), 1);
  std::vector<uint8_t> vga(640 * 480);
  source.render(vga.data(), 640, 480, nominal(), true);
  EXPECT_GT(meanOf(vga), 20.0);
  source.setIdentity(10);
  EXPECT_EQ(source.currentSample(), 0);
}

TEST(SynthFinger, SettingsDrawEachSampleOnItsOwnWithinTheirRanges) {
  const synth::Finger f(77);
  // Easy is the first generator's behaviour, unchanged.
  EXPECT_EQ(cv::norm(f.sample(3), f.sample(3, synth::Variation::Easy), cv::NORM_INF), 0.0);
  // The same sample of a setting is the same picture; a sample does not depend on the others.
  const cv::Mat r2 = f.sample(2, synth::Variation::Realistic);
  EXPECT_EQ(cv::norm(r2, synth::Finger(77).sample(2, synth::Variation::Realistic), cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(r2, f.sample(2, synth::Variation::Hard), cv::NORM_L1), 0.0);
  // 400 poses per setting stay inside the stated ranges; the poor share is near its rate.
  struct Case {
    synth::Variation v;
    double along, tilt, roll, poorLo, poorHi;
  };
  for (const Case& c : {Case{synth::Variation::Realistic, 12, 4.5, 12, 0.02, 0.11},
                        Case{synth::Variation::Hard, 20, 7.0, 20, 0.07, 0.18}}) {
    int poor = 0;
    double rollSpread = 0.0;
    for (int s = 0; s < 400; ++s) {
      const synth::Pose p = f.samplePose(s, c.v);
      if (p.poor) {
        ++poor;
        continue;
      }
      EXPECT_LE(std::fabs(p.dx), c.along);
      EXPECT_LE(std::fabs(p.tilt), c.tilt);
      EXPECT_LE(std::fabs(p.roll), c.roll);
      rollSpread += p.roll * p.roll;
    }
    EXPECT_GE(poor, c.poorLo * 400) << synth::variationName(c.v);
    EXPECT_LE(poor, c.poorHi * 400) << synth::variationName(c.v);
    EXPECT_GT(rollSpread, 0.0);
  }
}

TEST(SynthFinger, RollMovesTheVeinsNotTheBackground) {
  // The finger's silhouette stays where it is; only the vein pattern inside moves.
  const synth::Finger f(12);
  synth::Pose flat;
  flat.noise = 0.0;
  flat.warp = 0.0;
  synth::Pose rolled = flat;
  rolled.roll = 10.0;
  const cv::Mat a = f.render(flat, 1), b = f.render(rolled, 1);
  EXPECT_GT(cv::norm(a, b, cv::NORM_L1), 0.0);
  EXPECT_LT(std::fabs(cv::mean(a.rowRange(0, 30))[0] - cv::mean(b.rowRange(0, 30))[0]), 0.5);
}

// The identity setting is decimal digits only; anything else is refused, never read in part.
TEST(SynthFinger, IdentitySettingIsDigitsOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t identity;
  } cases[] = {{"42009", true, 42009},
               {"0", true, 0},
               {"18446744073709551615", true, 18446744073709551615ull},
               {"18446744073709551616", false, 0},
               {"abc", false, 0},
               {"42abc", false, 0},
               {"-1", false, 0},
               {"+5", false, 0},
               {" 5", false, 0},
               {"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t id = 7;
    EXPECT_EQ(digivas::synth::parseSynthIdentity(c.text, id), c.ok);
    EXPECT_EQ(id, c.ok ? c.identity : 7u);
  }
}
