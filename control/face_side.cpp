// The control's face side: the two cameras, the face workflows, the page's camera, quality
// and face request methods, and the pipeline the workers run.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Clarimeter.h"
#include "Lenslink.h"
#include "MienMatch.h"
#include "MienScan.h"
#include "Nictora.h"
#include "SentrovaCtrl.h"
#include "Snaplane.h"
#include "camera/camera.h"
#include "face/pipeline.h"
#include "json_text.h"
#include "log.h"
#include "platform/settings.h"

namespace sentrova {

namespace {

// Says what is wrong with a model file, on standard error and in the log: the face side
// goes on without it, and its requests then fail or find nothing, so the reason must be
// where a user looks.
void ReportModelProblem(const std::string& text) {
  std::fprintf(stderr, "sentrova: %s\n", text.c_str());
  LogText(text);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The files of a model that failed to load: the missing ones, else all of them as bad.
// Returns the problem in one line (the first missing file, or the bad files), to be told
// again when a request needs the model.
std::string ReportModelFiles(const char* what, const std::string& dir, const std::vector<std::string>& files,
                             int code) {
  const bool folder = FileExists(dir);  // a missing folder is said once for all its models
  std::string first;
  for (const auto& f : files) {
    if (FileExists(dir + "/" + f)) continue;
    const std::string text = std::string("the ") + what + " model " + dir + "/" + f + " is missing";
    if (folder) ReportModelProblem(text);
    if (first.empty()) first = text;
  }
  if (!first.empty()) return first;
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + dir + "/" + f;
  const std::string text =
      std::string("the ") + what + " model is bad: " + names + " cannot be loaded (code " + std::to_string(code) + ")";
  if (folder) ReportModelProblem(text);
  return text;
}

}  // namespace

void CSentrovaCtrl::InitFaceSide() {
  vis_ = std::make_unique<VISCamera>();
  vis_->SetDeviceIndex(vis_->FindCameraIndex());
  nir_ = std::make_unique<NIRCamera>();
  nir_->SetDeviceIndex(nir_->FindCameraIndex());
  // Model files live in the system folder; the engine takes the folder with a separator.
  const std::string dir = platform::systemDir();
  if (!FileExists(dir)) ReportModelProblem("the model folder " + dir + " is missing (set SENTROVA_SYSTEM_DIR)");
  const int engine = InitFeatExtract((dir + "/").c_str(), 0, 0);
  if (engine != 0)
    templateProblem_ = ReportModelFiles("face-template", dir, {"Quvo_VIS_3.dat", "Quvo_VIS_4.dat"}, engine);
  qaParams_ = InitImageQAParams(1, 1);
  if (qaParams_) std::memcpy(qaState_, qaParams_->state, sizeof qaState_);
  int32_t type = 0, option = 3;
  startupDetector_ = CreateFaceDetector(&type, &option);
  if (startupDetector_ == nullptr) {
    const char* problem = MienScan_ModelProblem();
    detectorProblem_ = std::string("the face-detector model ") + (problem ? problem : "cannot be loaded");
    ReportModelProblem(detectorProblem_ + " (set SENTROVA_FACE_CASCADE)");
  }
  std::string paths[5];
  for (int i = 0; i < 5; ++i) paths[i] = dir + "/\\QuvoModel" + std::to_string(i) + ".dat";
  liveModel_ = InitBlinkModel(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str(), paths[4].c_str());
  liveRecog_ = InitBlinkModel(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str(), paths[4].c_str());
  if (liveModel_ == nullptr) {
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) files.push_back("QuvoModel" + std::to_string(i) + ".dat");
    livenessProblem_ = ReportModelFiles("liveness", dir, files, -1);
  }
  pipeline_ = std::make_unique<PipelineContext>();
  pipeline_->vis = vis_.get();
  pipeline_->qaParams = qaParams_;
  pipeline_->qaState = qaState_;
  faceModel_ = std::make_unique<FaceModel>(60, 3, this);
  faceModel_->SetLiveSession(liveModel_);
  faceRecog_ = std::make_unique<FaceRecog>(60, 3, this);
  faceRecog_->SetLiveSession(liveRecog_);
}

void CSentrovaCtrl::ReleaseFaceSide() {
  // Workers first: the workflows, cameras and libraries must outlive them.
  StopFaceWorkflows();
  faceModel_.reset();
  faceRecog_.reset();
  vis_.reset();
  nir_.reset();
  DestroyImageQAParams(qaParams_);
  qaParams_ = nullptr;
  if (pipeline_) pipeline_->qaParams = nullptr;
  UnInitialFeatExtract(0, 0);
  if (startupDetector_) DestroyFaceDetector(startupDetector_);
  startupDetector_ = nullptr;
  ReleaseBlinkModel(liveModel_);
  ReleaseBlinkModel(liveRecog_);
  liveModel_ = liveRecog_ = nullptr;
}

void CSentrovaCtrl::StopFaceWorkflows() {
  if (faceModel_) faceModel_->Stop();
  if (faceRecog_) faceRecog_->Stop();
}

bool CSentrovaCtrl::VisCameraOpened() { return vis_ && vis_->Opened(); }
int32_t CSentrovaCtrl::NirCameraIndex() { return nir_ ? nir_->DeviceIndex() : -1; }
bool CSentrovaCtrl::StillCameraUsable() { return Snaplane_StillCameraUsable(1) != 0; }
FacePass CSentrovaCtrl::ProcessVisFrame(const PassRequest& r, PassScratch& s) {
  return sentrova::ProcessVisFrame(*pipeline_, r, s);
}
void CSentrovaCtrl::WakeFrameWaiters() {
  if (vis_) vis_->WakeWaiters();
}
FacePass CSentrovaCtrl::GrabStillFrame(const PassRequest& r, PassScratch& s) {
  return sentrova::GrabStillFrame(*pipeline_, r, s);
}

std::vector<uint8_t> CSentrovaCtrl::EncodeJpeg(const cv::Mat& image) {
  std::vector<uint8_t> out;
  sentrova::EncodeJpeg(image, out);
  return out;
}

void CSentrovaCtrl::OnGraphNotify(uint64_t wParam, int64_t lParam) {
  QUVO_HANDLE h = vis_ ? vis_->Handle() : nullptr;
  if (QUVO_HandleEvent(h, wParam, lParam) == QUVO_EVENT_DEVICE_LOST) OnVisCameraLost();
}

void CSentrovaCtrl::OnVisCameraLost() {
  LogText("the visible camera was lost");
  m_hasShowVIS = false;
  // A serving request ends with the camera-closed message (-2): the camera is gone, the
  // request did not stop by itself.
  if (faceModel_) faceModel_->StopForLostCamera();
  if (faceRecog_) faceRecog_->StopForLostCamera();
  if (vis_) vis_->CloseCameraDevice();
  CloseNIRCameraDev();
}

// ---- camera methods ----

int32_t CSentrovaCtrl::OpenVISCameraDev(int32_t lClient, int32_t handle) {
  LogText("OpenVISCameraDev begin");
  if (!vis_) return -1;
  platform::WindowId video;
  bool ownWindow = lClient == 0;
  if (!ownWindow) {
    LogText("OpenVISCameraDev lClient != 0");
    video = static_cast<platform::WindowId>(handle);
  } else {
    LogText("OpenVISCameraDev !m_hasShowNIR");
    video = dialog_;
  }
  // lClient 0 is the page saying it takes its messages through its callbackfunction: the
  // routing follows that call, whether or not it opens the camera (a camera already open
  // into a page window keeps its video there). Only CloseVISCameraDev and a lost camera end it.
  if (ownWindow) m_hasShowVIS = true;
  return vis_->OpenCameraDevice(window_, video);
}

int32_t CSentrovaCtrl::OpenNIRCameraDev(int32_t, int32_t) { return -1; }

int32_t CSentrovaCtrl::CloseVISCameraDev() {
  m_hasShowVIS = false;
  if (!vis_) return 0;
  StopFaceWorkflows();
  return vis_->CloseCameraDevice();
}

int32_t CSentrovaCtrl::CloseNIRCameraDev() {
  if (!nir_) return 0;
  StopFaceWorkflows();
  return nir_->CloseCameraDevice();
}

int32_t CSentrovaCtrl::GetVISCameraIndex() { return vis_ ? vis_->FindCameraIndex() : -1; }
int32_t CSentrovaCtrl::GetNIRCameraIndex() { return nir_ ? nir_->FindCameraIndex() : -1; }

namespace {
int32_t showDialog(Camera* cam) {
  if (!cam) return 0;
  if (!cam->Opened() || !cam->Handle()) return -1;
  return QUVO_ShowVideoProDlg(cam->Handle()) == 0 ? 0 : -1;
}
}  // namespace

int32_t CSentrovaCtrl::DisplayVISVideoProWnd() { return showDialog(vis_.get()); }
int32_t CSentrovaCtrl::DisplayNIRVideoProWnd() { return showDialog(nir_.get()); }

int32_t CSentrovaCtrl::GetEnvironmentQulity() {
  if (!vis_ || !vis_->Opened()) return 3;
  // Only a frame the camera delivered since it was opened is judged; right after the open
  // the first one is waited for briefly. Without one the assessment cannot be made (4).
  cv::Mat snap;
  uint64_t seq = 0;
  if (!vis_->TakeFrameNewerThan(0, kFirstFrameWaitMs, snap, &seq)) {
    LogText("GetEnvironmentQulity: no camera frame yet");
    return 4;
  }
  std::lock_guard<std::mutex> lock(FaceLibraryLock());
  return CheckQualityBeforeDetect(*pipeline_, snap.data, 640, 480, 3);
}

// ---- face requests ----

bool CSentrovaCtrl::RefuseForMissingModel(const char* method, int32_t level) {
  // A request that needs a model the control could not load cannot succeed: it is refused at
  // once (1), naming the file, rather than running to its time limit.
  const std::string* problem = !detectorProblem_.empty()                 ? &detectorProblem_
                               : !templateProblem_.empty()               ? &templateProblem_
                               : level != 0 && !livenessProblem_.empty() ? &livenessProblem_
                                                                         : nullptr;
  if (!problem) return false;
  ReportModelProblem(std::string(method) + " refused: " + *problem);
  return true;
}

int32_t CSentrovaCtrl::SendModelRequest(int32_t maxTime, int32_t modelFeatNum, float detThresh, int32_t level) {
  if (!vis_ || !vis_->Opened()) return -1;
  if (faceModel_ && !faceModel_->threadExit()) {
    LogText("SendModelRequest fail!");
    return 1;
  }
  if (RefuseForMissingModel("SendModelRequest", level)) return 1;
  if (!faceModel_) faceModel_ = std::make_unique<FaceModel>(maxTime, modelFeatNum, this);
  char request[100];
  std::snprintf(request, sizeof request, "{\"maxTime\":%ld,\"modelFeatNum\":%ld}", static_cast<long>(maxTime),
                static_cast<long>(modelFeatNum));
  LogText("SendModelRequest startFaceBusiness!");
  LogText(request);
  if (faceModel_->startFaceBusiness(request, detThresh, level) == 0) {
    LogText("SendModelRequest successful!");
    return 0;
  }
  LogText("SendModelRequest fail!");
  return 1;
}

int32_t CSentrovaCtrl::SendVISRecogRequest(int32_t maxTime, int32_t modelFeatNum, float thresh, float detThresh,
                                           int32_t level, const std::string& jsonFeatures) {
  // Only the length: the text carries the person's templates.
  LogLine("jsonFeatures length = %zu", jsonFeatures.size());
  LogLine("level = %ld, detThresh = %f", static_cast<long>(level), static_cast<double>(detThresh));
  if (!vis_ || !vis_->Opened()) return -1;
  if (faceRecog_ && !faceRecog_->threadExit()) {
    LogText("startFaceBusiness fail!");
    return 1;
  }
  if (RefuseForMissingModel("SendVISRecogRequest", level)) return 1;
  if (!faceRecog_) faceRecog_ = std::make_unique<FaceRecog>(maxTime, modelFeatNum, this);
  Json::Value req(Json::objectValue);
  req["features"] = jsonFeatures;
  req["maxTime"] = maxTime;
  req["modelFeatNum"] = modelFeatNum;
  req["recogType"] = 0;
  req["visThresh"] = static_cast<double>(thresh);
  if (faceRecog_->startFaceBusiness(WriteCompactJson(req), detThresh, level) == 0) {
    LogText("startFaceBusiness successful!");
    return 0;
  }
  LogText("startFaceBusiness fail!");
  return 1;
}

int32_t CSentrovaCtrl::SendNIRRecogRequest(int32_t, int32_t, float, float, int32_t,
                                           const std::string& jsonFeaturesString) {
  LogLine("SendNIRRecogRequest features length = %zu", jsonFeaturesString.size());
  return -1;
}

}  // namespace sentrova
