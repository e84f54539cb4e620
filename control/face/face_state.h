#pragma once
// The outcome of one face pass: kUsed when the frame went into the request, else the state the
// page is told of, a code 1 to 21 posted with its own text (kFaceStateTexts[code - 1]). The
// codes are the page's: their values never change.
#include <cstdint>

namespace sentrova {

enum class FaceState : int32_t {
  kUsed = 0,
  kNoFace = 1,             // no face, or no eyes in it
  kCropFailed = 2,         // the face picture could not be cut
  kNormalizeFailed = 3,    // the eyes put the normalised face outside the frame
  kFeatureFailed = 4,      // the feature extractor failed
  kCameraFault = 5,        // no usable still picture
  kFaceQualityLow = 6,     // the after-detection assessment failed or gave no reason
  kBlurred = 7,            // the after-detection assessment: motion blur
  kUnevenLight = 8,        //   the two halves of the face lit differently
  kFaceTooDark = 9,        //   the face too dark
  kFaceTooBright = 10,     //   the face too bright
  kResolutionTooLow = 11,  // the before-detection assessment (its codes 1 to 4 plus 10)
  kSceneTooDark = 12,
  kSceneTooBright = 13,
  kQualityCheckFailed = 14,
  kLivenessFailed = 15,
  kLivenessRunning = 16,  // the liveness test goes on (or the face could not be normalised)
  kQualityRunning = 17,
  kKeepFaceInFrame = 18,
  kMoveBack = 19,    // the liveness test's hint 1
  kMoveCloser = 20,  // the liveness test's hint 2
  kKeepFaceInFrameToo = 21,
};

// The before-detection assessment reports 1 to 4 (and, with the visible camera closed, the
// frame's channel count); the page gets that code plus this offset.
constexpr int32_t kBeforeDetectOffset = 10;

constexpr int32_t Code(FaceState s) { return static_cast<int32_t>(s); }
constexpr FaceState BeforeDetectState(int32_t quality) { return static_cast<FaceState>(quality + kBeforeDetectOffset); }
// True for the codes that have a state-change text (1 to 21).
constexpr bool HasStateText(FaceState s) { return Code(s) >= 1 && Code(s) <= 21; }

}  // namespace sentrova
