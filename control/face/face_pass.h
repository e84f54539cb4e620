#pragma once
// One face pass as values. The workflow builds a PassRequest (what the pass reads of the
// request) before each pass; the pass returns a FacePass (what it found and what the request
// keeps of it), which the workflow alone applies to its request state. PassScratch is what
// the pipeline carries from pass to pass for speed and frame order only: the workflow owns it,
// resets it at the start of a request and never reads it.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "face_state.h"

namespace sentrova {

using FeatureBuffer = std::vector<uint8_t>;

// Where the face detector looks first: around the face of the previous pass, at sizes near
// its size. The whole frame is searched when that finds nothing, at the start of every request
// and after kFullSearchEvery passes in a row that searched only around the last face.
struct FaceSearchState {
  static constexpr int kFullSearchEvery = 10;
  bool haveLast = false;
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // the last face found
  int32_t localPasses = 0;                           // passes since the last whole-frame search
  void Reset() { *this = FaceSearchState(); }
};

// The images of one pass, kept so that a pass allocates nothing once the first has sized them.
struct PassBuffers {
  cv::Mat colour, grey, qaGrey, hsv;
};

struct PassScratch {
  PassBuffers buffers;
  cv::Mat snapshot;  // the camera frame as delivered (bottom-up rows)
  FaceSearchState search;
  // Delivered-frame number of the last camera frame a pass analysed; a request starts by
  // taking the camera's current number, meaning "a frame delivered after the request began".
  uint64_t lastFrameSeq = 0;
  bool freshFrameWanted = true;
  // At the start of a request (the buffers keep their sizes).
  void Restart() {
    search.Reset();
    freshFrameWanted = true;
  }
};

// What a pass reads of its request.
struct PassRequest {
  bool templatesFull = false;  // the templates are collected: the pass runs the liveness step
  bool recog = false;          // a verification (the after-detection assessment's mode)
  bool passDet = false;        // the liveness step has ended
  bool liveReset = false;      // the next liveness step starts the detector afresh
  int32_t detLevel = 0;        // liveness level; 0 takes every face as live
  int32_t liveRestarts = 0;    // restarts the liveness test has had
  int32_t featLen = 0;         // feature length; a record has room for 8 x featLen bytes
  void* liveSession = nullptr;
  // The grey 640 x 480 frame the last liveness step saw (null: the current frame).
  const std::vector<uint8_t>* previousFrame = nullptr;
  // The normalised face kept (null: none) and when it was made (milliseconds).
  const cv::Mat* normFace = nullptr;
  int64_t normFaceTime = 0;
  // True once the request is asked to stop: a wait for a camera frame gives up (may be empty;
  // the worker sets it for its own passes).
  std::function<bool()> stopAsked;
};

// The liveness step's outcome in one pass.
enum class LiveVerdict : int8_t {
  kNone,       // no liveness step ran
  kUndecided,  // the detector wants more frames
  kLive,       // live (or no test at level 0): the liveness step ends
  kNotLive,    // not live after its one restart: the liveness step ends
  kRestart,    // not live: the test starts once more
};

// What a pass produced. Empty pictures leave the kept ones as they are.
struct FacePass {
  FaceState state = FaceState::kUsed;
  // No new camera frame came: nothing was analysed, nothing is applied and nothing is told
  // to the page for this pass (the workflow watches how long the camera has been silent).
  bool noFrame = false;
  // Collecting: the pass's template. Liveness phase: the reference feature of the live face.
  std::optional<FeatureBuffer> feature;
  LiveVerdict live = LiveVerdict::kNone;
  bool liveResetDone = false;  // the detector ran, so a pending fresh start was used
  cv::Mat facePicture;         // the 358 x 441 face picture
  cv::Mat livePictures[2];     // the liveness pictures "0" and "1"
  cv::Mat previousFrame;       // the grey frame the next liveness step compares with
  cv::Mat normFace;            // a normalised face to keep, made at normFaceTime
  int64_t normFaceTime = 0;
};

inline FacePass PassState(FaceState state) {
  FacePass p;
  p.state = state;
  return p;
}

inline FacePass NoFramePass() {
  FacePass p;
  p.noFrame = true;
  return p;
}

}  // namespace sentrova
