#pragma once
// The per-frame face pipeline: quality gate (image quality before detection, face
// detection, eye localisation, quality after detection, the 358 x 441 face picture),
// normalisation to 112 x 144, one compressed feature, one liveness step, and the frame
// acquisition from the video or the still camera.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "Clarimeter.h"
#include "MienMatch.h"
#include "PupilFinder.h"
#include "face_business.h"
#include "face_pass.h"
#include "face_state.h"

namespace sentrova {

class VISCamera;

// What the pipeline uses of the control.
struct PipelineContext {
  VISCamera* vis = nullptr;           // the visible camera (may be null)
  ImageQAParams* qaParams = nullptr;  // the quality parameter block
  int32_t* qaState = nullptr;         // the control's eleven-int32 quality state
};

// 0 good, 1 resolution too low, 2 too dark, 3 too bright, 4 assessment failed; the channel
// count when the visible camera is not open.
int32_t CheckQualityBeforeDetect(PipelineContext& ctx, const uint8_t* data, int width, int height, int channels);
// 0 found, 1 eyes not found, 2 face rectangle missing or outside the frame, 3 eyes too high,
// 4 detector or positioner not created or no face. Converts `colour` to HSV and back in place.
int32_t GetFaceLocalInfoEx(cv::Mat& colour, FaceRect& face, EyeRecord& eyes);
// The detection and eye steps of GetFaceLocalInfoEx on the grey frame, without the colour
// round trip; with a search state, around the last face first (see FaceSearchState), which
// it then updates. Same results as GetFaceLocalInfoEx.
int32_t LocateFace(const cv::Mat& grey, FaceRect& face, EyeRecord& eyes, FaceSearchState* search);
// BGR to HSV and back in place, on `region` of the frame only (the conversion is per pixel).
void HsvRoundTrip(cv::Mat& colour, const cv::Rect& region, cv::Mat& scratch);
// The gate. `grey` is the grey frame of `colour` made before the gate (computed here when
// null). Only the pixels that a kept picture shows go through the colour round trip: the
// region of the face picture and the face (which the after-detection assessment reads), or the
// whole frame once the templates are complete (the liveness step keeps whole frames).
// kUsed with the face picture (none once the templates are complete), or the state that
// stopped the pass: kNoFace, the before-detection states (11 to 14), the after-detection
// states (6 to 10), kCropFailed.
FacePass CheckFrameQuality(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch, cv::Mat& colour,
                           FaceRect& face, EyeRecord& eyes, const cv::Mat* grey = nullptr);
// The 358 x 441 face picture; 0, or -1 for a region that cannot be cut.
int32_t CropFaceImage(const EyeRecord& eyes, cv::Mat& out, const cv::Mat& colour, const FaceRect& face);
// The crop region of a face in a 640 x 480 frame (exposed for tests).
cv::Rect CropRegion(const FaceRect& face, int cols = 640, int rows = 480);

// The similarity warp of the eye centres into an upright face of outW x outH. False (at the
// first pixel from outside the 640 x 480 source, which is set to 0) when the face leaves the
// frame, or when the eyes coincide (then the face is all 0).
bool NormalizeFaceFromEyes(const uint8_t* src, uint8_t* out, int outW, int outH, double rowFraction,
                           double distFraction, double x1, double y1, double x2, double y2);
int32_t NormalizeFace112x144(uint8_t* out, const uint8_t* src, const EyeRecord& eyes);
int32_t NormalizeFace80x88(uint8_t* out, const uint8_t* src, const EyeRecord& eyes);

// Collecting: the template of the normalised face (kNormalizeFailed, kFeatureFailed). Once
// the templates are complete: the liveness step, and when it ends the reference feature of
// the normalised face kept. Always the normalised face to keep when it is new.
FacePass ExtractFrameFeature(const PassRequest& req, const EyeRecord& eyes, const cv::Mat& colour, const cv::Mat& grey,
                             const FaceRect& face, int32_t frameCounter);
// One step of the liveness test. `normFace112` is the pass's 112 x 144 normalised face with
// its normalisation result (0 made, 1 outside the frame); null: made here. kUsed, or while
// undecided or restarting kMoveBack, kMoveCloser, kLivenessRunning (kNoFace when the face
// could not be normalised); the verdict, the pictures and the frame to keep.
FacePass CheckLiveness(const PassRequest& req, const EyeRecord& eyes, const cv::Mat& colour, const cv::Mat& grey,
                       const FaceRect& face, const uint8_t* normFace112, int32_t normResult, int32_t frameCounter);

// How long one pass waits for a new camera frame (platform clock) before it returns with none.
constexpr int64_t kFrameWaitMs = 200;
// The pass's frame from the visible camera into scratch.buffers (colour top-down, grey): the
// first frame delivered after the request began and after the last one the request took,
// waited for up to `waitMs`. False (the buffers unchanged) without a camera, when it is
// closed, when `stop` (may be empty) answers true, or when no such frame came in time.
bool AcquireVisFrame(PipelineContext& ctx, PassScratch& scratch, int64_t waitMs,
                     const std::function<bool()>& stop = {});
// One pass on the next camera frame (kNoFace without a camera; a pass with `noFrame` set when
// no new frame came) or on a still picture (kCameraFault without one).
FacePass ProcessVisFrame(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch);
FacePass GrabStillFrame(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch);

// The liveness step calls the liveness detector through this function; tests script it.
using AliveDetectorFn = int (*)(void* handle, int32_t frameNumber, int32_t reset, int32_t* hint, uint8_t* frameFlag,
                                int32_t* status, const uint8_t* current, const uint8_t* previous, int32_t width,
                                int32_t height, const int32_t* eyes11, const int32_t* face6, const uint8_t* normFace,
                                int32_t level);
void SetAliveDetector(AliveDetectorFn fn);  // nullptr: the liveness library

// 0 the output holds a JPEG (quality 85), 1 the encoder produced nothing, -1 empty image.
int32_t EncodeJpeg(const cv::Mat& image, std::vector<uint8_t>& out);

}  // namespace sentrova
