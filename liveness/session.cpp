// One liveness step of an attempt: gathers the frame's evidence into the handle's
// attempt record and, once enough time and frames have passed, turns the counts into
// a verdict by the rule set of the detection level.
#include <cmath>
#include <cstdint>

#include "nictora_internal.h"
#include "platform/clock.h"

namespace nictora {

double SecondsNow() { return double(platform::nowMicros()) / 1e6; }

int Verdict(const LivenessSession& s, int level) {
  const int blink = s.blinkEvents, combined = s.combinedEvents, motion = s.motionEvents;
  const float border = s.borderRatio, dark = s.darkRatio, texture = s.textureRatio, eye = s.eyeRatio,
              frame = s.frameRatio;
  const bool overBright = s.brightRatio > 0.75;
  const bool blinks224 = blink >= 2 && blink <= 24, blinks124 = blink >= 1 && blink <= 24,
             blinks324 = blink >= 3 && blink <= 24;
  bool live = false;
  switch (level) {
    case 1:
      live = overBright ? (blink >= 2 && border < 0.1 && motion < 5)
                        : ((blink >= 1 && border < 0.15 && motion < 5) || (dark > 0.75 && border < 0.1));
      break;
    case 2:
      live =
          overBright ? (blink >= 2 && texture > 0.5 && border < 0.1) : ((blink >= 2 && border < 0.1) || dark >= 0.75);
      break;
    case 3:
      live = overBright ? ((combined >= 1 && blinks224 && texture > 0.5 && border < 0.1) ||
                           (eye > 0.75 && blinks124 && texture > 0.5 && border < 0.1))
                        : ((combined >= 1 && blinks224 && border < 0.1) || (dark >= 0.75 && border < 0.1) ||
                           (frame < 0.7 && blink >= 1));
      break;
    default:
      if (overBright) {
        live = (combined >= 2 && blinks324 && texture > 0.5 && border < 0.08) ||
               (eye > 0.75 && blinks324 && texture > 0.5 && frame > 0.75 && border < 0.08) ||
               (texture >= 0.7 && blinks324 && border < 0.08);
        if (!live) return (frame < 0.7 && texture >= 0.7) ? -2 : 1;
      } else {
        live = blinks324 && frame >= 0.75 && border < 0.08;
      }
      break;
  }
  return live ? 0 : 1;
}

int DetectStep(CBlinkDetection* d, int frameNumber, int reset, int* hint, uint8_t* frameFlag, int* status,
               const uint8_t* cur, const uint8_t* prev, int W, int H, const EyeInput& eyes, const FaceInput& face,
               const uint8_t* normFace, int normW, int normH, int level) {
  if ((reset & 0xFF) != 0) {
    if (!d) return -1;
    LivenessSession& s = d->session;
    s = LivenessSession{};
    s.startTime = SecondsNow();
    s.extensionAvailable = true;
    s.baseFrame = static_cast<int32_t>(static_cast<int64_t>(frameNumber) - 1);
  }
  if (!d) return -1;
  if (level == 0) {
    if (status) *status = 0;
    return 0;
  }
  level = level > 4 ? 4 : (level < 1 ? 1 : level);
  LivenessSession& s = d->session;
  // Frames must be given; a missing frame or size counts as a frame without evidence.
  const bool frames = cur && prev && W > 0 && H > 0;
  // An attempt never reset runs on; its count stops at the largest value instead of
  // overflowing.
  if (s.n < INT32_MAX) s.n += 1;
  const int n = s.n;

  if (n > 1 && frames && DetectSceneMotion(cur, prev, W, H, face) && n - s.lastMotionFrame > 2) {
    s.motionEvents += 1;
    s.lastMotionFrame = n;
  }
  if (cur && W > 0 && H > 0 && DetectBorderLines(face, cur, W, H) == 0) s.borderFrames += 1;
  float brightness = 0.0f;
  if (cur && W > 0 && H > 0) brightness = MeasureFaceBrightness(cur, W, H, face);
  float spectral = 0.0f;
  if (normFace && normW > 0 && normH > 0) spectral = ComputeSpectralScore(normFace, normW, normH, SpectralWeightMap());
  if (spectral > 30 && brightness < 240) s.texturedFrames += 1;

  double confidence = 0.0;
  const bool blink = frames && DetectBlinkEvent(d, cur, prev, W, H, eyes, confidence);
  if (blink && n - s.lastBlinkFrame > 2) {
    s.blinkEvents += 1;
    s.lastBlinkFrame = n;
  }
  if (level == 1) {
    if (frameFlag) *frameFlag = blink ? 1 : 0;
  } else {
    double mean = 0.0;
    const bool vote = cur && W > 0 && H > 0 && DetectEyeState(d, cur, W, H, eyes, mean);
    if (vote) s.positiveEyeVotes += 1;
    if (n > 2 && frameFlag) *frameFlag = (vote != s.previousEyeVote) ? 1 : 0;
    if (frameFlag && *frameFlag != 0 && blink && n - s.lastCombinedFrame > 2) {
      s.combinedEvents += 1;
      s.lastCombinedFrame = n;
    }
    s.previousEyeVote = vote;
  }
  if (brightness > 160) s.brightFrames += 1;
  if (brightness < 105) s.darkFrames += 1;

  const float fn = float(n);
  s.borderRatio = float(s.borderFrames) / fn;
  s.brightRatio = float(s.brightFrames) / fn;
  s.darkRatio = float(s.darkFrames) / fn;
  s.textureRatio = float(s.texturedFrames) / fn;
  s.eyeRatio = float(s.positiveEyeVotes) / fn;
  // When the camera counter did not advance (or went back) the ratio has no meaning;
  // it is taken as 1, which passes and fails the same tests as an infinite ratio.
  const int64_t delivered = int64_t(frameNumber) - int64_t(s.baseFrame);
  s.frameRatio = delivered > 0 ? float(n) / float(delivered) : 1.0f;
  const double elapsed = SecondsNow() - s.startTime;

  const bool gate = n > 65 && (elapsed > 7.0 || (s.blinkEvents >= 2 && elapsed > 6.0));
  if (!gate) {
    if (status) *status = -1;
    if (hint) *hint = 0;
    return 0;
  }
  if (s.extensionAvailable && s.blinkEvents == 0) {
    if (status) *status = -1;
    if (hint) *hint = 0;
    s.startTime += 4.0;
    s.extensionAvailable = false;
    return 0;
  }
  if (status) *status = Verdict(s, level);
  return 0;
}

}  // namespace nictora
