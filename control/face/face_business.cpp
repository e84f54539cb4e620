#include "face_business.h"

#include <cstring>

#include "../base64.h"
#include "../face_texts.h"
#include "../json_text.h"
#include "../log.h"
#include "../messages.h"
#include "platform/clock.h"

namespace sentrova {

size_t RecordSize(const FeatureBuffer& buf) {
  if (buf.size() < 5 || buf[0] != 0) return 0;
  int32_t len;
  std::memcpy(&len, buf.data() + 1, 4);  // little-endian on every target we build for
  if (len <= 0 || static_cast<size_t>(len) > buf.size() - 5) return 0;
  return static_cast<size_t>(len) + 5;
}

std::string FixedMessage(int32_t id, const char* desc) {
  return "{\"RETURNID\":" + std::to_string(id) + ",\"RETURNVALUE\":\"\",\"RETURNDESC\":\"" + desc + "\"}";
}

FaceBusiness::FaceBusiness(int32_t maxTime_, int32_t modelFeatNum_)
    : maxTime(maxTime_), modelFeatNum(modelFeatNum_), m_prevFrame(640 * 480, 0) {
  FaceEngine& e = ActiveFaceEngine();
  m_featLen = e.featureLenCompress ? e.featureLenCompress() : -1;
}

FaceBusiness::~FaceBusiness() {
  // The owner stops the worker first; joining here keeps a late worker off freed state.
  setProcessThreadExit(true);
  m_hThread.join();
}

void FaceBusiness::setProcessThreadExit(bool value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bThreadExit = value;
  if (!value) m_bCameraLost = false;
}

bool FaceBusiness::threadExit() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bThreadExit;
}

void FaceBusiness::Stop() {
  if (!threadExit()) setProcessThreadExit(true);
  if (m_pCtrl) m_pCtrl->WakeFrameWaiters();
  // Wait for the worker itself rather than a fixed grace: the object and the camera must
  // outlive it.
  m_hThread.join();
}

void FaceBusiness::StopForLostCamera() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bThreadExit) {
      m_bCameraLost = true;
      m_bThreadExit = true;
    }
  }
  if (m_pCtrl) m_pCtrl->WakeFrameWaiters();
  m_hThread.join();
}

void FaceBusiness::FaceStateResult(FaceState state) {
  if (!HasStateText(state)) return;
  PostStateChange(FixedMessage(Code(state), kFaceStateTexts[Code(state) - 1].gbk));
}

bool FaceBusiness::Post(uint32_t msg, int32_t kind, const std::string& text) {
  platform::WindowId w = m_pCtrl ? m_pCtrl->NotifyWindow() : 0;
  return platform::postMessage(w, msg, static_cast<uint64_t>(kind), 0, std::make_unique<std::string>(text));
}

bool FaceBusiness::ReadCommonMembers(const std::string& request, bool& syntaxError) {
  syntaxError = false;
  Json::Value root;
  if (!ParseJson(request, root)) {
    syntaxError = true;
    return false;
  }
  try {
    if (!root.isObject()) return false;
    maxTime = root.get("maxTime", 0).asInt();
    modelFeatNum = root.get("modelFeatNum", 0).asInt();
  } catch (const Json::Exception&) {
    return false;
  }
  // A negative count is taken: compared as unsigned it is never reached, so the request
  // collects until its time is up and ends with the timeout message.
  return true;
}

int32_t FaceBusiness::StartWorker(float detThresh_, int32_t level) {
  setProcessThreadExit(false);
  m_collected.clear();
  m_nTaken = 0;
  m_DetFeature_VIS.reset();
  m_bTimeoutFull = false;
  // A new request shows its own live pictures, never those of an earlier one.
  m_livePic0.release();
  m_livePic1.release();
  detThresh = detThresh_;
  m_detLevel = level;
  m_bLive = false;
  m_nLiveRestarts = 0;
  m_scratch.Restart();
  if (!m_hThread.start([this] { ThreadProcessFunc(); })) {
    setProcessThreadExit(true);  // no worker: the workflow stays free
    return 3;
  }
  return 0;
}

void FaceBusiness::ThreadProcessFunc() {
  bool stopped = false;  // a stop message has been posted
  try {
    OnWorkerBegin();
    const int64_t start = platform::nowMillis();
    m_lastFrameAt = start;
    m_bSilenceSaid = false;
    PostStartMessage(FixedMessage(0, StartText()));
    const int64_t limit = static_cast<int64_t>(maxTime) * 1000;
    bool finished = false;
    while (!threadExit()) {
      if (platform::nowMillis() - start > limit) {
        if (!m_bTemplatesFull) {
          std::string t = FixedMessage(-1, kTimeout.gbk);
          FinishWorkflow(&t);
        } else {
          m_bTimeoutFull = true;
          FinishWorkflow(nullptr);
        }
        stopped = finished = true;
        break;
      }
      FaceState state;
      if (m_bUseStillCamera) {
        state = m_pCtrl ? ApplyPass(m_pCtrl->GrabStillFrame(Request(), m_scratch)) : FaceState::kCameraFault;
      } else if (!m_pCtrl || !m_pCtrl->VisCameraOpened()) {
        std::string t = FixedMessage(-2, kVisCameraClosed.gbk);
        FinishWorkflow(&t);
        stopped = finished = true;
        break;
      } else {
        // The worker's pass gives up waiting for a frame once a stop is asked for.
        PassRequest request = Request();
        request.stopAsked = [this] { return threadExit(); };
        FacePass pass = m_pCtrl->ProcessVisFrame(request, m_scratch);
        if (pass.noFrame) {
          // Nothing new to analyse: no verdict, no state but the camera fault once the camera
          // has been silent for too long; the next round waits again within the time.
          if (!m_bSilenceSaid && platform::nowMillis() - m_lastFrameAt >= kCameraSilenceMs) {
            LogText("no new camera frame: camera fault");
            FaceStateResult(FaceState::kCameraFault);
            m_bSilenceSaid = true;
          }
          continue;
        }
        m_lastFrameAt = platform::nowMillis();
        m_bSilenceSaid = false;
        state = ApplyPass(std::move(pass));
      }
      OnPassDone();
      if (state != FaceState::kUsed) {
        FaceStateResult(state);
      } else {
        if (!threadExit() && !m_bTemplatesFull) PostStepMessage(0);
        // Compared as unsigned, as the request's count always was: a negative count is
        // never reached and the request runs until its time is up.
        if (m_nTaken >= static_cast<uint64_t>(static_cast<uint32_t>(modelFeatNum))) {
          if (m_bPassDet) break;
          m_bTemplatesFull = true;
        }
      }
    }
    if (!finished) {
      if (threadExit()) {
        bool lost;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          lost = m_bCameraLost && !m_bUseStillCamera;
        }
        std::string t = lost ? FixedMessage(-2, kVisCameraClosed.gbk) : FixedMessage(-3, StopText());
        FinishWorkflow(&t);
      } else {
        FinishWorkflow(nullptr);
      }
      stopped = true;
    }
  } catch (...) {
    // Whatever failed, the page still gets exactly one stop message.
    if (!stopped) {
      std::string t = FixedMessage(-3, StopText());
      try {
        Post(NotifyMessage(), 3, t);
      } catch (...) {
      }
    }
  }
  setProcessThreadExit(true);
}

PassRequest FaceBusiness::Request() const {
  PassRequest r;
  r.templatesFull = m_bTemplatesFull;
  r.recog = m_bRecog;
  r.passDet = m_bPassDet;
  r.liveReset = m_bLiveReset;
  r.detLevel = m_detLevel;
  r.liveRestarts = m_nLiveRestarts;
  r.featLen = m_featLen;
  r.liveSession = m_liveSession;
  r.previousFrame = &m_prevFrame;
  r.normFace = &m_normFace;
  r.normFaceTime = m_normFaceTime;
  return r;
}

FaceState FaceBusiness::ApplyPass(FacePass&& pass) {
  if (!pass.facePicture.empty()) m_facePicture = std::move(pass.facePicture);
  if (!pass.normFace.empty()) {
    m_normFace = std::move(pass.normFace);
    m_normFaceTime = pass.normFaceTime;
  }
  if (!pass.previousFrame.empty()) {
    const cv::Mat& g = pass.previousFrame;
    if (g.isContinuous() && g.total() * g.elemSize() >= m_prevFrame.size())
      std::memcpy(m_prevFrame.data(), g.data, m_prevFrame.size());
  }
  if (!pass.livePictures[0].empty()) m_livePic0 = std::move(pass.livePictures[0]);
  if (!pass.livePictures[1].empty()) m_livePic1 = std::move(pass.livePictures[1]);
  if (pass.liveResetDone) m_bLiveReset = false;
  switch (pass.live) {
    case LiveVerdict::kLive:
      m_bPassDet = m_bLive = true;
      break;
    case LiveVerdict::kNotLive:
      m_bPassDet = true;
      break;
    case LiveVerdict::kRestart:
      ++m_nLiveRestarts;
      m_bLiveReset = true;
      break;
    case LiveVerdict::kNone:
    case LiveVerdict::kUndecided:
      break;
  }
  if (pass.feature) {
    // Collecting, a template; in the liveness phase, the reference feature of the live face.
    if (m_bTemplatesFull)
      m_DetFeature_VIS = std::make_unique<FeatureBuffer>(std::move(*pass.feature));
    else {
      ++m_nTaken;
      if (m_collected.size() >= kMaxKeptTemplates) m_collected.erase(m_collected.begin());
      m_collected.push_back(std::move(*pass.feature));
    }
  }
  return pass.state;
}

int32_t FaceBusiness::LiveValue() {
  if (m_bTimeoutFull) return 2;
  if (!m_bLive) return 1;
  if (m_detLevel == 0) return 0;
  FaceEngine& e = ActiveFaceEngine();
  for (const auto& probe : m_collected) {
    float score = 0.0f;
    int32_t r = -1;
    if (m_DetFeature_VIS && RecordSize(probe) && RecordSize(*m_DetFeature_VIS)) {
      std::lock_guard<std::mutex> lock(FaceLibraryLock());
      r = e.scoreCompressed(&score, probe.data(), m_DetFeature_VIS->data());
    }
    LogLine("isDet ret = %ld, tpScore = %f", static_cast<long>(r), static_cast<double>(score));
    if (r != 0 || !(score >= detThresh)) return 1;
  }
  return 0;
}

std::string FaceBusiness::LivePicturesText() {
  Json::Value pics(Json::objectValue);
  std::vector<uint8_t> j0 = m_pCtrl ? m_pCtrl->EncodeJpeg(m_livePic0) : std::vector<uint8_t>();
  std::vector<uint8_t> j1 = m_pCtrl ? m_pCtrl->EncodeJpeg(m_livePic1) : std::vector<uint8_t>();
  pics["0"] = Base64Encode(j0);
  pics["1"] = Base64Encode(j1);
  return WriteCompactJson(pics);
}

std::string FaceBusiness::StepMessage() {
  Json::Value feature(Json::objectValue);
  if (!m_collected.empty()) {
    const FeatureBuffer& last = m_collected.back();
    feature["0"] = Base64Encode(last.data(), RecordSize(last));
  }
  std::vector<uint8_t> jpg = m_pCtrl ? m_pCtrl->EncodeJpeg(m_facePicture) : std::vector<uint8_t>();
  Json::Value images(Json::objectValue);
  images["0"] = Base64Encode(jpg);
  Json::Value step(Json::objectValue);
  step["algtype"] = 1;
  step["feature"] = WriteCompactJson(feature);
  step["images"] = WriteCompactJson(images);
  step["iscompress"] = 1;
  step["len"] = m_featLen;
  step["num"] = 1;
  step["quality"] = 2;
  step["size"] = static_cast<Json::Int>(jpg.size());
  Json::Value outer(Json::objectValue);
  outer["RETURNDESC"] = kNewTemplate.gbk;
  outer["RETURNID"] = 0;
  outer["RETURNVALUE"] = "";
  outer["VIS"] = WriteCompactJson(step);
  return WriteCompactJson(outer);
}

}  // namespace sentrova
