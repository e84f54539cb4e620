#pragma once
// The control object: owns its window (the "UI thread" is the thread that creates it and
// pumps its messages), the embedded 400 x 300 video dialog, the routing flags and the
// host connection, and implements the page's methods. Texts inside are GBK; the dispatch
// layer converts at the page boundary.
#include <cstdint>
#include <memory>
#include <string>

#include "face/face_business.h"
#include "host.h"
#include "messages.h"
#include "platform/window.h"

struct ImageQAParams;

namespace sentrova {

class VeinControl;

// IObjectSafety results.
constexpr int32_t S_OK_ = 0;
constexpr int32_t E_NOINTERFACE_ = static_cast<int32_t>(0x80004002u);
constexpr int32_t E_FAIL_ = static_cast<int32_t>(0x80004005u);
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

// Module-wide guide-box flag, copied into the camera settings at the next camera open.
int32_t GuideBoxFlag();

class VISCamera;
class NIRCamera;
struct PipelineContext;

// How long GetEnvironmentQulity waits for the first frame of a camera just opened (platform
// clock, milliseconds).
constexpr int64_t kFirstFrameWaitMs = 500;

class CSentrovaCtrl final : public FaceOwner {
 public:
  CSentrovaCtrl();
  ~CSentrovaCtrl();
  CSentrovaCtrl(const CSentrovaCtrl&) = delete;
  CSentrovaCtrl& operator=(const CSentrovaCtrl&) = delete;

  // WM_CREATE / WM_DESTROY: makes (or destroys) the control's window and its dialog on the
  // calling thread, which becomes the control's UI thread. Create returns 0, or -1 on failure.
  int32_t CreateControlWindow();
  void DestroyControlWindow();
  platform::WindowId Window() const { return window_; }
  platform::WindowId VideoDialog() const { return dialog_; }
  // Dispatches pending window messages (the host's message loop); returns how many.
  size_t PumpMessages();

  // Host connection.
  void SetClientSite(ClientSite* site);
  void SetEventSink(EventSink* sink) { sink_ = sink; }

  // IObjectSafety.
  int32_t GetInterfaceSafetyOptions(const std::string& iid, uint32_t* supported, uint32_t* enabled);
  int32_t SetInterfaceSafetyOptions(const std::string& iid, uint32_t mask, uint32_t enabled);
  bool HasInterface(const std::string& iid) const;

  // WM_POWERBROADCAST; returns the answer to the system.
  int64_t OnPowerBroadcast(int32_t event);

  // Methods of the dispatch interface (GBK texts).
  void AboutBox();
  std::string GetLocalMacIP();
  std::string GetIdentifyCardReaderID() { return std::string(); }
  std::string GetIdentifyCardInfo() { return std::string(); }
  int32_t OpenVISCameraDev(int32_t lClient, int32_t handle);
  int32_t OpenNIRCameraDev(int32_t lClient, int32_t handle);
  int32_t GetVISCameraIndex();
  int32_t GetNIRCameraIndex();
  void SetIfDrawRect(int32_t bifDrawRect);
  int32_t DisplayVISVideoProWnd();
  int32_t DisplayNIRVideoProWnd();
  int32_t CloseVISCameraDev();
  int32_t CloseNIRCameraDev();
  int32_t SendModelRequest(int32_t maxTime, int32_t modelFeatNum, float detThresh, int32_t level);
  int32_t SendVISRecogRequest(int32_t maxTime, int32_t modelFeatNum, float thresh, float detThresh, int32_t level,
                              const std::string& jsonFeatures);
  int32_t SendNIRRecogRequest(int32_t maxTime, int32_t modelFeatNum, float thresh, float detThresh, int32_t level,
                              const std::string& jsonFeaturesString);
  int32_t GetEnvironmentQulity();
  std::string GetVersionId() { return "V014R001C0402B01"; }
  int32_t InitOcx(const std::string&, const std::string&, const std::string&) { return 0; }
  int32_t CloseVeinDev();
  int32_t OpenVeinDev(int32_t lClient, int32_t handle);
  int32_t SendVeinModelRequest(int32_t maxTime, int32_t fingerNum, const std::string& username,
                               const std::string& userid);
  int32_t DeleteVeinModel(const std::string&, const std::string&) { return -1; }
  int32_t DeleteFaceModel(const std::string&, const std::string&) { return -1; }
  std::string GetAAC100(const std::string&, const std::string&) { return std::string(); }
  std::string GetPicture(const std::string&, const std::string&, int32_t) { return std::string(); }
  int32_t HasVeinModel(const std::string&, const std::string&) { return 0; }
  int32_t HasFaceModel(const std::string&, const std::string&) { return 0; }
  void SetClickButtonValue(int32_t value);
  int32_t SendVeinRecogRequest(int32_t maxTime, const std::string& username, const std::string& userid,
                               const std::string& jsonFeatures);
  int32_t DeleteOneRecord(const std::string&, int32_t) { return 0; }
  int32_t SaveOneRecord(const std::string&, int32_t, const std::string&) { return 1; }
  std::string LoadOneRecord() { return std::string(); }

  // Event delivery (UI thread).
  int64_t WindowProc(platform::Message& msg);
  void FireControlEvent(int32_t dispid, bool isEnrolment, int32_t kind, const std::string& text);
  void InvokePageCallback(const std::string& text, bool isEnrolment, int32_t kind);

  bool HasShowVIS() const { return m_hasShowVIS; }
  bool HasShowVein() const { return m_hasShowVein; }
  bool VeinOpened() const { return m_bVeinOpened; }
  // Routing flags, for the camera and reader code and for tests.
  void SetHasShowVIS(bool v) { m_hasShowVIS = v; }
  void SetHasShowVein(bool v) { m_hasShowVein = v; }
  // The finger-vein side (made at its first use), for the vein methods and tests.
  VeinControl& Vein();

  // The face side: cameras, workflows and the per-frame pipeline.
  VISCamera* VisCamera() { return vis_.get(); }
  FaceModel* FaceEnrolment() { return faceModel_.get(); }
  FaceRecog* FaceVerification() { return faceRecog_.get(); }
  platform::WindowId NotifyWindow() override { return window_; }
  bool VisCameraOpened() override;
  int32_t NirCameraIndex() override;
  bool StillCameraUsable() override;
  FacePass ProcessVisFrame(const PassRequest& request, PassScratch& scratch) override;
  FacePass GrabStillFrame(const PassRequest& request, PassScratch& scratch) override;
  std::vector<uint8_t> EncodeJpeg(const cv::Mat& image) override;
  void WakeFrameWaiters() override;

 private:
  void RouteNotify(platform::Message& msg, bool isEnrolment);
  void InitFaceSide();
  void ReleaseFaceSide();
  void StopFaceWorkflows();
  void OnGraphNotify(uint64_t wParam, int64_t lParam);
  // The visible camera's device is gone: both workflows end (-2 for a request on the video),
  // then both cameras close.
  void OnVisCameraLost();
  // True (and the reason said on standard error and in the log) when a face request of this
  // liveness level needs a model the control could not load.
  bool RefuseForMissingModel(const char* method, int32_t level);

  std::unique_ptr<VISCamera> vis_;
  std::unique_ptr<NIRCamera> nir_;
  std::unique_ptr<FaceModel> faceModel_;
  std::unique_ptr<FaceRecog> faceRecog_;
  ImageQAParams* qaParams_ = nullptr;
  int32_t qaState_[11] = {0};
  void* startupDetector_ = nullptr;
  void* liveModel_ = nullptr;  // liveness detector of the enrolment workflow
  void* liveRecog_ = nullptr;  // and of the verification workflow: each has its own attempt
  std::unique_ptr<PipelineContext> pipeline_;
  // What is wrong with each face model, as told at construction ("" when it loaded).
  std::string detectorProblem_, templateProblem_, livenessProblem_;

  platform::WindowId window_ = 0;
  platform::WindowId dialog_ = 0;
  bool m_hasShowVIS = false;
  bool m_hasShowVein = false;
  bool m_bVeinOpened = false;
  ClientSite* site_ = nullptr;
  Browser* m_pBrowser = nullptr;
  EventSink* sink_ = nullptr;
  std::unique_ptr<VeinControl> m_vein;  // finger-vein workflows and reader methods
};

}  // namespace sentrova
