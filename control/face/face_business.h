#pragma once
// The face workflows: FaceBusiness holds the state of one face request and runs its worker;
// FaceModel (enrolment) and FaceRecog (verification) add their request parsing and result.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "face_engine.h"
#include "face_pass.h"
#include "face_state.h"
#include "platform/window.h"
#include "platform/worker.h"

namespace sentrova {

// What a workflow needs of its owner (the control): where to post, and the per-frame
// pipeline with the cameras behind it.
class FaceOwner {
 public:
  virtual ~FaceOwner() = default;
  virtual platform::WindowId NotifyWindow() = 0;
  // True while the visible camera exists and is open.
  virtual bool VisCameraOpened() = 0;
  virtual int32_t NirCameraIndex() = 0;
  virtual bool StillCameraUsable() = 0;
  // One pass of a workflow on the next frame of the visible camera, or on a still picture.
  virtual FacePass ProcessVisFrame(const PassRequest& request, PassScratch& scratch) = 0;
  virtual FacePass GrabStillFrame(const PassRequest& request, PassScratch& scratch) = 0;
  // JPEG of a face picture at quality 85; empty for an image without pixels.
  virtual std::vector<uint8_t> EncodeJpeg(const cv::Mat& image) = 0;
  // A workflow was asked to stop: a pass waiting for a camera frame must look again.
  virtual void WakeFrameWaiters() {}
};

// Length of the record at the start of `buf` (5 + L), or 0 when it is not a sound record.
size_t RecordSize(const FeatureBuffer& buf);

class FaceBusiness {
 public:
  FaceBusiness(int32_t maxTime, int32_t modelFeatNum);
  virtual ~FaceBusiness();
  FaceBusiness(const FaceBusiness&) = delete;
  FaceBusiness& operator=(const FaceBusiness&) = delete;

  // 0 started, -1 bad request, 1 refused (engine not initialised), 3 worker not created.
  virtual int32_t startFaceBusiness(const std::string& request, float detThresh, int32_t level) = 0;
  virtual bool PostStartMessage(const std::string& text) = 0;
  virtual bool PostStateChange(const std::string& text) = 0;
  // With a text: posts it as the stop message; with nullptr: builds and posts the result.
  virtual void FinishWorkflow(const std::string* text) = 0;
  virtual void PostStepMessage(int32_t unused) = 0;
  virtual void RefreshStillCamera() = 0;

  void setProcessThreadExit(bool value);
  bool threadExit() const;
  // The stop handshake: sets the exit flag of a serving worker and waits for it to end.
  void Stop();
  // The stop when the visible camera was lost: as Stop, but a request on the video ends with
  // the camera-closed message (-2) rather than the stop text.
  void StopForLostCamera();
  // Posts the state-change text of codes 1 to 21; other codes post nothing.
  void FaceStateResult(FaceState state);
  bool Serving() const { return m_hThread.running(); }

  // What the next pass reads of this request.
  PassRequest Request() const;
  // Takes what a pass produced into the request state; the pass's state.
  FaceState ApplyPass(FacePass&& pass);
  // The liveness detector of this workflow's own (each workflow runs its own attempt).
  void SetLiveSession(void* session) { m_liveSession = session; }
  // Waits for a worker that has been told to stop (or has ended).
  void WaitForWorker() { m_hThread.join(); }
  // The templates collected, whether the liveness step has ended and found the face live,
  // and its pictures "0" and "1".
  const std::vector<FeatureBuffer>& Collected() const { return m_collected; }
  bool LivenessEnded() const { return m_bPassDet; }
  bool Live() const { return m_bLive; }
  const cv::Mat& LivePicture(int i) const { return i == 0 ? m_livePic0 : m_livePic1; }

 protected:
  // ---- request state; the pipeline's passes reach it only through Request and ApplyPass ----
  platform::WorkerThread m_hThread;
  int32_t maxTime;
  int32_t modelFeatNum;
  FaceOwner* m_pCtrl = nullptr;
  bool m_bUseStillCamera = false;
  bool m_bRecog = false;
  bool m_bPassDet = false;
  bool m_bTemplatesFull = false;
  bool m_bLiveReset = false;
  int32_t m_featLen = 0;
  // The newest templates (or probes) of the request, at most kMaxKeptTemplates of them, and how
  // many the request has taken in all (what its count is compared with).
  std::vector<FeatureBuffer> m_collected;
  uint64_t m_nTaken = 0;

  // The common part of a start once the class has read its own members: resets the request
  // state and starts the worker. 0, or 3 when no worker could be made.
  int32_t StartWorker(float detThresh, int32_t level);
  // Reads "maxTime" and "modelFeatNum"; false on a JSON type error.
  bool ReadCommonMembers(const std::string& request, bool& syntaxError);
  bool Post(uint32_t msg, int32_t kind, const std::string& text);
  virtual uint32_t NotifyMessage() const = 0;
  virtual const char* StartText() const = 0;
  virtual const char* StopText() const = 0;
  virtual void OnWorkerBegin() {}
  virtual void OnPassDone() {}

  // The result's liveness members.
  int32_t LiveValue();
  std::string LivePicturesText();
  std::string StepMessage();

 private:
  void ThreadProcessFunc();

  mutable std::mutex m_mutex;
  bool m_bThreadExit = true;
  bool m_bCameraLost = false;   // under m_mutex: the stop came from a lost camera
  int64_t m_lastFrameAt = 0;    // worker: when the last new frame came (or the request began)
  bool m_bSilenceSaid = false;  // worker: the camera fault of this silent stretch was told
  cv::Mat m_facePicture;
  bool m_bLive = false;
  float detThresh = 0.82f;
  int32_t m_detLevel = 0;
  int32_t m_nLiveRestarts = 0;
  std::unique_ptr<FeatureBuffer> m_DetFeature_VIS;
  std::vector<uint8_t> m_prevFrame;
  cv::Mat m_livePic0, m_livePic1;
  cv::Mat m_normFace;
  int64_t m_normFaceTime = 0;
  bool m_bTimeoutFull = false;
  void* m_liveSession = nullptr;
  PassScratch m_scratch;  // the pipeline's, between the passes of the worker
};

// How long the camera may deliver no new frame before a request tells the page of a camera
// fault (state 5, once per silent stretch); the request goes on waiting within its time.
constexpr int64_t kCameraSilenceMs = 2000;

// Fixed message texts: {"RETURNID":n,"RETURNVALUE":"","RETURNDESC":"..."} without a newline.
std::string FixedMessage(int32_t id, const char* desc);

class FaceModel final : public FaceBusiness {
 public:
  FaceModel(int32_t maxTime, int32_t modelFeatNum, FaceOwner* owner);
  int32_t startFaceBusiness(const std::string& request, float detThresh, int32_t level) override;
  bool PostStartMessage(const std::string& text) override;
  bool PostStateChange(const std::string& text) override;
  void FinishWorkflow(const std::string* text) override;
  void PostStepMessage(int32_t unused) override;
  void RefreshStillCamera() override;

  std::string ResultMessage();

 protected:
  uint32_t NotifyMessage() const override;
  const char* StartText() const override;
  const char* StopText() const override;
};

class FaceRecog final : public FaceBusiness {
 public:
  FaceRecog(int32_t maxTime, int32_t modelFeatNum, FaceOwner* owner);
  int32_t startFaceBusiness(const std::string& request, float detThresh, int32_t level) override;
  bool PostStartMessage(const std::string& text) override;
  bool PostStateChange(const std::string& text) override;
  void FinishWorkflow(const std::string* text) override;
  void PostStepMessage(int32_t unused) override;
  void RefreshStillCamera() override { m_bUseStillCamera = false; }

  bool getVISFeature(const std::string& templates);
  // The verdict score over all scored probe-template pairs; sets m_bestProbe.
  float FindBestScore(bool* scored = nullptr);
  std::vector<const FeatureBuffer*> UpdateTemplateList();
  std::string ResultMessage();
  // The page's templates read by getVISFeature, and the probe FindBestScore found best (-1 none).
  const std::vector<FeatureBuffer>& PageTemplates() const { return m_pageTemplates; }
  int32_t BestProbe() const { return m_bestProbe; }

 protected:
  uint32_t NotifyMessage() const override;
  const char* StartText() const override;
  const char* StopText() const override;
  void OnWorkerBegin() override;
  void OnPassDone() override;

 private:
  int32_t recogType = 0;
  float visThresh = 0.0f;
  bool m_bCompress = false;
  std::vector<FeatureBuffer> m_pageTemplates;
  int32_t m_bestProbe = -1;
};

// Largest templates text a verification accepts (bytes), and most templates it reads.
constexpr size_t kMaxTemplatesText = 4u << 20;
constexpr int32_t kMaxPageTemplates = 64;
// Most templates a request keeps: a count beyond it (a negative count is never reached) keeps
// the newest ones, so a request that runs for ever holds at most this many feature buffers
// (each 8 x the feature length) besides one face picture, the liveness pictures and frames.
// More could not be verified against anyway.
constexpr size_t kMaxKeptTemplates = static_cast<size_t>(kMaxPageTemplates);

}  // namespace sentrova
