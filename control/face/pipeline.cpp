#include "pipeline.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>

#include "../camera/camera.h"
#include "../log.h"
#include "MienScan.h"
#include "Nictora.h"
#include "Snaplane.h"
#include "platform/clock.h"
#include "still_picture.h"

namespace sentrova {

namespace {

int libraryAlive(void* handle, int32_t frameNumber, int32_t reset, int32_t* hint, uint8_t* frameFlag, int32_t* status,
                 const uint8_t* current, const uint8_t* previous, int32_t width, int32_t height, const int32_t* eyes11,
                 const int32_t* face6, const uint8_t* normFace, int32_t level) {
  NictoraEyeRecord ne;
  std::memcpy(&ne, eyes11, sizeof ne);
  NictoraFaceRect nf;
  std::memcpy(&nf, face6, sizeof nf);
  int32_t reserved = 0;
  return DetectAliveStatus(static_cast<NictoraHandle>(handle), frameNumber, reset, hint, frameFlag, status, current,
                           previous, width, height, ne, nf, normFace, 112, 144, level, &reserved);
}

std::atomic<AliveDetectorFn> g_alive{&libraryAlive};

constexpr int kCols = 640;
constexpr int kRows = 480;
constexpr size_t kStillBytes = 2592u * 1944u * 3u;
}  // namespace

void SetAliveDetector(AliveDetectorFn fn) { g_alive.store(fn ? fn : &libraryAlive); }

int32_t CheckQualityBeforeDetect(PipelineContext& ctx, const uint8_t* data, int width, int height, int channels) {
  if (!ctx.vis || !ctx.vis->Opened()) return channels;
  if (!ctx.qaState || !ctx.qaParams) return 4;
  for (int i = 1; i <= 10; ++i) ctx.qaState[i] = -1;
  if (ImageQAProcessBeforeDet(ctx.qaState, ctx.qaParams, data, width, height, channels) != 0) return 4;
  if (ctx.qaState[2] != 0) return 1;
  if (ctx.qaState[1] == 1) return 2;
  if (ctx.qaState[1] == 2) return 3;
  return 0;
}

namespace {
// One detector search; 0 and the face rectangle when a face was found, else the code of
// GetFaceLocalInfoEx (4 no face, 2 no rectangle).
int32_t SearchFace(void* det, const cv::Mat& grey, int32_t minSize, int32_t maxSize, const cv::Rect& area,
                   int32_t* option, int32_t rect[6]) {
  if (PositionMultiViewFace(det, grey.data, kCols, kRows, minSize, maxSize, area.x, area.y, area.width, area.height, 0,
                            option) != 0)
    return 4;
  if (GetFaceRect(rect, det, 0) != 0) return 2;
  return 0;
}
}  // namespace

int32_t LocateFace(const cv::Mat& grey, FaceRect& face, EyeRecord& eyes, FaceSearchState* search) {
  int32_t type = 0, option = 3;
  void* det = CreateFaceDetector(&type, &option);
  if (type != MIENSCAN_TYPE_MULTIVIEW || !det) {
    if (det) DestroyFaceDetector(det);
    return 4;
  }
  LogText("GetFaceLocalInfoEx after CreateFaceDetector g_hDet_VIS");
  void* pos = CreateEyePositionerVLight();
  if (!pos) {
    DestroyFaceDetector(det);
    return 4;
  }
  LogText("GetFaceLocalInfoEx after CreateEyePositionerVLight g_hPos_VIS");
  struct Release {
    void* d;
    void* p;
    ~Release() {
      DestroyEyePositionerVLight(p);
      DestroyFaceDetector(d);
    }
  } release{det, pos};
  const int maxSize = std::min(kCols, kRows);
  int32_t rect[6] = {0, 0, 0, 0, 0, 0};
  int32_t found = 4;
  if (search && search->haveLast && search->localPasses < FaceSearchState::kFullSearchEvery) {
    // The face of the last pass, widened by its own size on every side, at sizes from half to
    // twice its size. Narrower size ranges group fewer of the detector's scales and move the
    // box (at 2/3 to 3/2 the eyes moved by up to 3% of their distance against the whole-frame
    // search, at 4/5 to 5/4 by 8%); with this range the box is the whole-frame search's on the
    // shared sequences. A face that moved further or changed size more is found by the
    // whole-frame search that follows a miss.
    const int32_t w = search->right - search->left, h = search->bottom - search->top;
    const int32_t size = std::max(w, h);
    const cv::Rect area = cv::Rect(search->left - w, search->top - h, 3 * w, 3 * h) & cv::Rect(0, 0, kCols, kRows);
    const int32_t lo = std::max(120, size / 2), hi = std::min(maxSize, size * 2);
    if (area.width > 0 && area.height > 0 && lo <= hi) found = SearchFace(det, grey, lo, hi, area, &option, rect);
    ++search->localPasses;
    // A larger face elsewhere (someone who stepped in front of the camera) is what the
    // whole-frame search answers with (the detector gives the largest face). Look over the
    // whole frame at sizes above the face just found: the largest hit there is either this
    // face again at a coarser scale (its centre inside this face) or another, larger face,
    // and then the whole frame is searched.
    if (found == 0) {
      const int32_t foundSize = std::max(rect[2] - rect[0], rect[3] - rect[1]);
      int32_t larger[6] = {0, 0, 0, 0, 0, 0};
      if (foundSize < maxSize &&
          SearchFace(det, grey, foundSize + 1, maxSize, cv::Rect(0, 0, kCols, kRows), &option, larger) == 0) {
        const int32_t cx = (larger[0] + larger[2]) / 2, cy = (larger[1] + larger[3]) / 2;
        if (cx < rect[0] || cx > rect[2] || cy < rect[1] || cy > rect[3]) found = 4;
      }
    }
  }
  if (found != 0) {
    found = SearchFace(det, grey, 120, maxSize, cv::Rect(0, 0, kCols, kRows), &option, rect);
    if (search) search->localPasses = 0;
  }
  if (search) {
    search->haveLast = found == 0;
    if (found == 0) {
      search->left = rect[0];
      search->top = rect[1];
      search->right = rect[2];
      search->bottom = rect[3];
    }
  }
  if (found != 0) return found;
  face = FaceRect{rect[0], rect[1], rect[2], rect[3], rect[4], rect[5]};
  if (face.left < 0 || face.top < 0 || face.right > kCols || face.bottom > kRows) return 2;
  EyePositionResult r;
  if (PupilFinder(&r, pos, grey.data, kCols, kRows, face) != 0) return 1;
  std::memset(&eyes, 0, sizeof eyes);
  std::memcpy(eyes.v, &r, sizeof r);
  int32_t y = r.firstY - 80;
  if (y < 0) y = 0;
  if (y + 441 > kRows) y = 39;
  return y <= 1 ? 3 : 0;
}

void HsvRoundTrip(cv::Mat& colour, const cv::Rect& region, cv::Mat& scratch) {
  const cv::Rect r = region & cv::Rect(0, 0, colour.cols, colour.rows);
  if (r.width <= 0 || r.height <= 0) return;
  cv::Mat part = colour(r);
  cv::cvtColor(part, scratch, cv::COLOR_BGR2HSV);
  cv::cvtColor(scratch, part, cv::COLOR_HSV2BGR);
}

int32_t GetFaceLocalInfoEx(cv::Mat& colour, FaceRect& face, EyeRecord& eyes) {
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const int32_t r = LocateFace(grey, face, eyes, nullptr);
  if (r != 0 && r != 3) return r;
  // The colour frame goes through HSV and back, as the pictures of the results always did.
  cv::Mat hsv;
  HsvRoundTrip(colour, cv::Rect(0, 0, colour.cols, colour.rows), hsv);
  return r;
}

cv::Rect CropRegion(const FaceRect& f, int cols, int rows) {
  const int cx = (f.left + f.right) / 2, cy = (f.top + f.bottom) / 2;
  int w = static_cast<int>((f.right - f.left) * 2.5), h = static_cast<int>((f.bottom - f.top) * 2.5);
  const int hw = w / 2, hh = h / 2;
  if (cx - hw < 0 && cx + hw > cols)
    w = std::min(2 * (cols - cx), 2 * cx) - 2;
  else if (cx - hw < 0)
    w = 2 * cx - 2;
  else if (cx + hw > cols)
    w = 2 * (cols - cx) - 2;
  if (cy - hh < 0 && cy + hh > rows)
    h = std::min(2 * (rows - cy), 2 * cy) - 2;
  else if (cy - hh < 0)
    h = 2 * cy - 2;
  else if (cy + hh > rows)
    h = 2 * (rows - cy) - 2;
  if (w > cols) w = cols - 2;
  if (h > rows) h = rows - 2;
  const int a = h * 358 / 441;
  if (a <= w)
    w = a;
  else
    h = w * 441 / 358;
  int x0 = cx - w / 2;
  if (x0 <= 0) x0 = 0;
  int x1 = x0 + w >= cols ? cols - 1 : x0 + w;
  int y0 = cy - h / 2;
  if (y0 <= 0) y0 = 0;
  int y1 = y0 + h >= rows ? rows - 1 : y0 + h;
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

int32_t CropFaceImage(const EyeRecord&, cv::Mat& out, const cv::Mat& colour, const FaceRect& face) {
  cv::Rect r = CropRegion(face, colour.cols, colour.rows);
  if (r.width <= 0 || r.height <= 0 || (r & cv::Rect(0, 0, colour.cols, colour.rows)) != r) return -1;
  cv::resize(colour(r), out, cv::Size(358, 441), 0, 0, cv::INTER_LINEAR);
  return 0;
}

FacePass CheckFrameQuality(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch, cv::Mat& colour,
                           FaceRect& face, EyeRecord& eyes, const cv::Mat* grey) {
  FacePass out;
  try {
    if (!req.templatesFull) {
      LogText("getEnvironmentQulity begin!");
      int32_t q = CheckQualityBeforeDetect(ctx, colour.data, kCols, kRows, colour.channels());
      LogText("getEnvironmentQulity end!");
      if (q != 0) return PassState(BeforeDetectState(q));
    }
    PassBuffers& pass = scratch.buffers;
    cv::Mat own;
    if (!grey) {
      cv::cvtColor(colour, own, cv::COLOR_BGR2GRAY);
      grey = &own;
    }
    if (LocateFace(*grey, face, eyes, &scratch.search) != 0) return PassState(FaceState::kNoFace);
    if (req.templatesFull) {
      HsvRoundTrip(colour, cv::Rect(0, 0, colour.cols, colour.rows), pass.hsv);
      return out;
    }
    // The face picture shows the crop region, the after-detection assessment reads inside the
    // face: those pixels go through the round trip, and the grey frame the assessment gets is
    // the pass's grey frame with that region converted again (everywhere else the colour frame
    // is unchanged, so this is the grey frame of the whole converted colour frame).
    const cv::Rect faceBox(face.left, face.top, face.right - face.left, face.bottom - face.top);
    const cv::Rect kept = (CropRegion(face, colour.cols, colour.rows) | faceBox) & cv::Rect(0, 0, kCols, kRows);
    HsvRoundTrip(colour, kept, pass.hsv);
    LogText("ImageQAProcessAfterDet begin!");
    grey->copyTo(pass.qaGrey);
    if (kept.width > 0 && kept.height > 0) {
      cv::Mat part = pass.qaGrey(kept);
      cv::cvtColor(colour(kept), part, cv::COLOR_BGR2GRAY);
    }
    if (!ctx.qaState || !ctx.qaParams) return PassState(FaceState::kFaceQualityLow);
    if (ImageQAProcessAfterDet(ctx.qaState + 3, ctx.qaParams, pass.qaGrey.data, kCols, kRows, 1,
                               reinterpret_cast<const int32_t*>(&face), eyes.v, req.recog ? 0 : 1, 0, 1) != 0)
      return PassState(FaceState::kFaceQualityLow);
    LogText("ImageQAProcessAfterDet end!");
    if (ctx.qaState[10] == 1) {
      if (ctx.qaState[4] == 1) return PassState(FaceState::kBlurred);
      switch (ctx.qaState[3]) {
        case 1:
          return PassState(FaceState::kUnevenLight);
        case 2:
          return PassState(FaceState::kFaceTooDark);
        case 3:
          return PassState(FaceState::kFaceTooBright);
        default:
          return PassState(FaceState::kFaceQualityLow);
      }
    }
    if (CropFaceImage(eyes, out.facePicture, colour, face) != 0) out.state = FaceState::kCropFailed;
    return out;
  } catch (...) {
    out.state = FaceState::kCropFailed;
    return out;
  }
}

bool NormalizeFaceFromEyes(const uint8_t* src, uint8_t* out, int outW, int outH, double rowFraction,
                           double distFraction, double x1, double y1, double x2, double y2) {
  const double eyeRow = outH * rowFraction, eyeDist = outW * distFraction, halfW = outW / 2.0;
  const double dx = x2 - x1, dy = y2 - y1, d = std::sqrt(dx * dx + dy * dy);
  if (!(d > 0.0) || !std::isfinite(d)) {
    // Coincident eyes give no direction: no face.
    std::memset(out, 0, static_cast<size_t>(outW) * outH);
    return false;
  }
  const double cosA = dx / d, sinA = dy / d, cx = (x1 + x2) / 2, cy = (y1 + y2) / 2, scale = d / eyeDist;
  for (int y = 0; y < outH; ++y) {
    for (int x = 0; x < outW; ++x) {
      const double u = x - halfW, v = y - eyeRow;
      const double sx = (u * cosA - v * sinA) * scale + cx;
      const double sy = (u * sinA + v * cosA) * scale + cy;
      uint8_t* o = out + static_cast<size_t>(y) * outW + x;
      if (!(sx >= 0) || !(sy >= 0) || sy >= kRows || sx >= kCols) {
        *o = 0;
        return false;
      }
      int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      int xa = std::min(x0 + 1, kCols - 1), ya = std::min(y0 + 1, kRows - 1);
      const double fy = sy - y0, fx = sx - x0;
      auto p = [&](int i, int j) { return static_cast<double>(src[static_cast<size_t>(j) * kCols + i]); };
      double left = p(x0, y0) + fy * (p(x0, ya) - p(x0, y0));
      double right = p(xa, y0) + fy * (p(xa, ya) - p(xa, y0));
      double value = left + fx * (right - left);
      *o = static_cast<uint8_t>(std::min(255.0, std::trunc(value + 0.5)));
    }
  }
  return true;
}

int32_t NormalizeFace112x144(uint8_t* out, const uint8_t* src, const EyeRecord& e) {
  return NormalizeFaceFromEyes(src, out, 112, 144, 0.3055555555555556, 0.4642857142857143, e.v[0], e.v[1], e.v[4],
                               e.v[5])
             ? 0
             : 1;
}

int32_t NormalizeFace80x88(uint8_t* out, const uint8_t* src, const EyeRecord& e) {
  return NormalizeFaceFromEyes(src, out, 80, 88, 0.2727272727272727, 0.5, e.v[0], e.v[1], e.v[4], e.v[5]) ? 0 : 1;
}

FacePass CheckLiveness(const PassRequest& req, const EyeRecord& eyes, const cv::Mat& colour, const cv::Mat& grey,
                       const FaceRect& face, const uint8_t* normFace112, int32_t normResult, int32_t frameCounter) {
  FacePass out;
  const uint8_t* previous = req.previousFrame ? req.previousFrame->data() : grey.data;
  if (req.liveReset) {
    // A fresh start compares the frame with itself and shows it in both pictures.
    previous = grey.data;
    out.previousFrame = grey;
    out.livePictures[0] = colour.clone();
    out.livePictures[1] = colour.clone();
  }
  if (req.detLevel == 0) {
    out.live = LiveVerdict::kLive;
    return out;
  }
  if (req.passDet) {
    LogText("m_bPassDet = true");
    return out;
  }
  std::vector<uint8_t> own;
  if (!normFace112) {
    own.assign(112 * 144, 0);
    normResult = NormalizeFace112x144(own.data(), grey.data, eyes);
    int64_t now = platform::nowMillis();
    if (normResult == 0 || now - req.normFaceTime > 1000) {
      out.normFace = cv::Mat(144, 112, CV_8UC1, own.data()).clone();
      out.normFaceTime = now;
    }
    normFace112 = own.data();
  }
  LogLine("m_detLevel = %ld", static_cast<long>(req.detLevel));
  int32_t hint = -1, status = -1;
  uint8_t pick = 0;
  int r =
      g_alive.load()(req.liveSession, frameCounter, req.liveReset ? 1 : 0, &hint, &pick, &status, grey.data, previous,
                     kCols, kRows, eyes.v, reinterpret_cast<const int32_t*>(&face), normFace112, req.detLevel);
  out.liveResetDone = true;
  LogLine("DetectLocalMove ret = %ld", static_cast<long>(r));
  out.previousFrame = grey;
  out.livePictures[pick ? 1 : 0] = colour.clone();
  const FaceState retry = normResult == 1 ? FaceState::kNoFace : FaceState::kLivenessRunning;
  if (status == -1) {
    LogText("bAliveStatus == -1");
    out.live = LiveVerdict::kUndecided;
    if (hint == 1) {
      LogText("qulityMSG == 1");
      out.state = FaceState::kMoveBack;
    } else if (hint == 2) {
      LogText("qulityMSG == 2");
      out.state = FaceState::kMoveCloser;
    } else {
      LogLine("qulityMSG == %d", hint);
      out.state = retry;
    }
    return out;
  }
  if (status == 0) {
    out.live = LiveVerdict::kLive;
    LogText("bAliveStatus == 0");
    return out;
  }
  if (status == 2)
    LogText("bAliveStatus == 2");
  else if (status == -2)
    LogText("bAliveStatus == -2");
  else
    LogLine("bAliveStatus == %d", status);
  if (req.liveRestarts < 1) {
    out.live = LiveVerdict::kRestart;
    out.state = retry;
    return out;
  }
  out.live = LiveVerdict::kNotLive;
  return out;
}

FacePass ExtractFrameFeature(const PassRequest& req, const EyeRecord& eyes, const cv::Mat& colour, const cv::Mat& grey,
                             const FaceRect& face, int32_t frameCounter) {
  LogText("getFeature begin");
  const bool g112 = GetNormFaceWd() == 112 || GetNormFaceHt() == 144;
  cv::Mat norm = g112 ? cv::Mat(144, 112, CV_8UC1, cv::Scalar(0)) : cv::Mat(88, 80, CV_8UC1, cv::Scalar(0));
  int32_t r = g112 ? NormalizeFace112x144(norm.data, grey.data, eyes) : NormalizeFace80x88(norm.data, grey.data, eyes);
  LogText(g112 ? "GetFeatureLen() <= 800 NormalizeImgFromEyePos_112_144 successful"
               : "NormalizeImgFromEyePos_80_88 successful");
  FacePass out;
  const int64_t now = platform::nowMillis();
  if (r == 0 || now - req.normFaceTime > 1000) {
    out.normFace = norm.clone();
    out.normFaceTime = now;
  }
  if (r != 0 && !req.templatesFull) {
    out.state = FaceState::kNormalizeFailed;
    return out;
  }
  const size_t room = 8 * static_cast<size_t>(req.featLen > 0 ? req.featLen : 0);
  if (req.templatesFull) {
    if (req.passDet) return out;
    // The liveness step sees the normalised face kept after this pass's own.
    PassRequest live = req;
    if (!out.normFace.empty()) {
      live.normFace = &out.normFace;
      live.normFaceTime = out.normFaceTime;
    }
    FacePass step = CheckLiveness(live, eyes, colour, grey, face, g112 ? norm.data : nullptr, r, frameCounter);
    if (step.normFace.empty() && !out.normFace.empty()) {
      step.normFace = std::move(out.normFace);
      step.normFaceTime = out.normFaceTime;
    }
    if (step.live == LiveVerdict::kLive || step.live == LiveVerdict::kNotLive) {
      // The liveness step has ended: the reference feature of the normalised face kept.
      LogText("m_DetFeature_VIS ExtracFeature_compress");
      const cv::Mat* kept = !step.normFace.empty() ? &step.normFace : live.normFace;
      FeatureBuffer reference(room, 0);
      if (kept && !kept->empty() && room > 0)
        ExtracFeature_compress(reference.data(), g112 ? nullptr : kept->data, g112 ? kept->data : nullptr);
      step.feature = std::move(reference);
      step.state = FaceState::kUsed;
    }
    return step;
  }
  if (room == 0) {
    out.state = FaceState::kFeatureFailed;
    return out;
  }
  FeatureBuffer buf(room, 0);
  int32_t e = ExtracFeature_compress(buf.data(), g112 ? nullptr : norm.data, g112 ? norm.data : nullptr);
  LogText(g112 ? "ExtracFeature successful" : "GetFeatureLen() > 800 ExtracFeature successful");
  if (e != 0) {
    LogLine("type = %d ExtracFeature fail %ld, len %d", 0, static_cast<long>(e), req.featLen);
    out.state = FaceState::kFeatureFailed;
    return out;
  }
  out.feature = std::move(buf);
  return out;
}

namespace {
// The gate and the feature step on the pass's frame; the face picture of the gate is kept
// whatever the feature step finds.
FacePass AnalyseFrame(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch, int32_t frameCounter,
                      const char* gateDone) {
  cv::Mat& colour = scratch.buffers.colour;
  cv::Mat& grey = scratch.buffers.grey;
  FaceRect face{};
  EyeRecord eyes{};
  std::lock_guard<std::mutex> lock(FaceLibraryLock());
  FacePass gate = CheckFrameQuality(ctx, req, scratch, colour, face, eyes, &grey);
  if (gateDone) LogText(gateDone);
  if (gate.state != FaceState::kUsed) return gate;
  FacePass out = ExtractFrameFeature(req, eyes, colour, grey, face, frameCounter);
  out.facePicture = std::move(gate.facePicture);
  return out;
}
}  // namespace

bool AcquireVisFrame(PipelineContext& ctx, PassScratch& scratch, int64_t waitMs, const std::function<bool()>& stop) {
  if (!ctx.vis) return false;
  // Only a frame delivered after the request began (its first pass takes the camera's current
  // number) and after the frame this workflow analysed last: the liveness test never sees one
  // frame twice, an enrolment never makes two templates of one frame, and a request never
  // analyses a frame older than itself. The delivered-frame number is what the liveness step
  // gets as the frame counter.
  if (scratch.freshFrameWanted) {
    scratch.lastFrameSeq = ctx.vis->FrameSequence();
    scratch.freshFrameWanted = false;
  }
  uint64_t seq = 0;
  if (!ctx.vis->TakeFrameNewerThan(scratch.lastFrameSeq, waitMs, scratch.snapshot, &seq, stop)) return false;
  scratch.lastFrameSeq = seq;
  cv::flip(scratch.snapshot, scratch.buffers.colour, 0);
  cv::cvtColor(scratch.buffers.colour, scratch.buffers.grey, cv::COLOR_BGR2GRAY);
  return true;
}

FacePass ProcessVisFrame(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch) {
  LogText("getFeatherFromVISVideo begin");
  if (!ctx.vis) return PassState(FaceState::kNoFace);
  if (!AcquireVisFrame(ctx, scratch, kFrameWaitMs, req.stopAsked)) return NoFramePass();
  return AnalyseFrame(ctx, req, scratch, static_cast<int32_t>(scratch.lastFrameSeq & 0x7FFFFFFF), "getCutImage end");
}

FacePass GrabStillFrame(PipelineContext& ctx, const PassRequest& req, PassScratch& scratch) {
  try {
    std::vector<uint8_t> buf(kStillBytes, 0);
    int32_t len = static_cast<int32_t>(buf.size());
    if (Snaplane_ReadStill(buf.data(), &len) != 0) platform::sleepMillis(1000);
    if (len < 0 || static_cast<size_t>(len) > buf.size()) len = 0;
    buf.resize(static_cast<size_t>(len));
    cv::Mat still = DecodeStillPicture(buf);
    if (still.empty() || still.cols < 2592 || still.rows < 1944) return PassState(FaceState::kCameraFault);
    cv::resize(still, scratch.buffers.colour, cv::Size(kCols, kRows), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(scratch.buffers.colour, scratch.buffers.grey, cv::COLOR_BGR2GRAY);
    return AnalyseFrame(ctx, req, scratch, 0, nullptr);
  } catch (...) {
    return PassState(FaceState::kCameraFault);
  }
}

int32_t EncodeJpeg(const cv::Mat& image, std::vector<uint8_t>& out) {
  if (image.empty() || image.total() == 0) return -1;
  std::vector<uint8_t> bytes;
  try {
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 85, 0});
  } catch (const cv::Exception&) {
    bytes.clear();
  }
  out.swap(bytes);
  return out.empty() ? 1 : 0;
}

}  // namespace sentrova
