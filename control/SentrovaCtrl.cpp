#include "SentrovaCtrl.h"

#include <algorithm>
#include <atomic>

#include "camera/camera.h"
#include "face/pipeline.h"
#include "log.h"
#include "netinfo.h"
#include "platform/text.h"
#include "vein/vein_control.h"

namespace sentrova {

namespace {

std::atomic<int32_t> g_guideBox{1};

// Interfaces an embedded control answers QueryInterface for.
const char* const kInterfaces[] = {
    "IUnknown",
    "IDispatch",
    "_DSentrova",
    "IObjectSafety",
    "IOleObject",
    "IOleControl",
    "IOleInPlaceObject",
    "IOleInPlaceActiveObject",
    "IViewObject",
    "IViewObject2",
    "IViewObjectEx",
    "IPersistStreamInit",
    "IPersistStorage",
    "IPersistPropertyBag",
    "IConnectionPointContainer",
    "IProvideClassInfo",
    "IProvideClassInfo2",
    "ISpecifyPropertyPages",
    "IQuickActivate",
    "IDataObject",
};

}  // namespace

int32_t GuideBoxFlag() { return g_guideBox.load(); }

const char* EventName(int32_t dispid) {
  switch (dispid) {
    case DISPID_OnFaceModelStart:
      return "OnFaceModelStart";
    case DISPID_OnFaceModelStateChange:
      return "OnFaceModelStateChange";
    case DISPID_OnFaceModelStep:
      return "OnFaceModelStep";
    case DISPID_OnFaceModelStop:
      return "OnFaceModelStop";
    case DISPID_OnFaceRecogStop:
      return "OnFaceRecogStop";
    case DISPID_OnFaceRecogStart:
      return "OnFaceRecogStart";
    case DISPID_OnFaceRecogStep:
      return "OnFaceRecogStep";
    case DISPID_OnFaceRecogStateChange:
      return "OnFaceRecogStateChange";
    default:
      return "";
  }
}

CSentrovaCtrl::CSentrovaCtrl() {
  m_hasShowVIS = false;
  m_hasShowVein = false;
  m_bVeinOpened = false;
  InitFaceSide();
}

CSentrovaCtrl::~CSentrovaCtrl() {
  ReleaseFaceSide();
  // The vein workers end before their objects go and before the reader is closed. A vein
  // side that was never used has nothing to stop or close.
  if (m_vein) {
    m_vein->Shutdown();
    CloseVeinDev();
  }
  // The log is made anew (and emptied) by the next line of the process.
  ReleaseLogFile();
  DestroyControlWindow();
}

int32_t CSentrovaCtrl::CreateControlWindow() {
  if (window_ != 0) return 0;
  window_ = platform::createWindow([this](platform::Message& m) { return WindowProc(m); });
  if (window_ == 0) return -1;
  // The embedded dialog at (0, 0), 400 x 300: the control's own video window.
  dialog_ = platform::createWindow(nullptr, 400, 300, window_);
  return 0;
}

void CSentrovaCtrl::DestroyControlWindow() {
  if (window_ == 0) return;
  CloseVISCameraDev();
  CloseNIRCameraDev();
  if (dialog_) platform::destroyWindow(dialog_);
  platform::destroyWindow(window_);
  dialog_ = 0;
  window_ = 0;
}

size_t CSentrovaCtrl::PumpMessages() { return window_ ? platform::pumpMessages(window_) : 0; }

void CSentrovaCtrl::SetClientSite(ClientSite* site) {
  site_ = site;
  m_pBrowser = site ? site->QueryBrowser() : nullptr;
}

bool CSentrovaCtrl::HasInterface(const std::string& iid) const {
  return std::any_of(std::begin(kInterfaces), std::end(kInterfaces), [&](const char* n) { return iid == n; });
}

int32_t CSentrovaCtrl::GetInterfaceSafetyOptions(const std::string& iid, uint32_t* supported, uint32_t* enabled) {
  int32_t hr = HasInterface(iid) ? S_OK_ : E_NOINTERFACE_;
  const uint32_t safe = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  if (supported) *supported = safe;
  if (enabled) *enabled = safe;
  return hr;
}

int32_t CSentrovaCtrl::SetInterfaceSafetyOptions(const std::string& iid, uint32_t mask, uint32_t enabled) {
  if (!HasInterface(iid)) return E_NOINTERFACE_;
  const uint32_t safe = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  if (mask & ~safe) return E_FAIL_;
  if ((mask & enabled) != mask) return E_FAIL_;  // the control cannot be made unsafe
  return S_OK_;
}

int64_t CSentrovaCtrl::OnPowerBroadcast(int32_t event) {
  switch (event) {
    case PBT_APMQUERYSUSPEND:
      return BROADCAST_QUERY_DENY;
    case PBT_APMSUSPEND:
      if (m_bVeinOpened) Vein().Suspend();  // stops both vein workers, then closes the reader
      return 1;
    case PBT_APMRESUMESUSPEND:
      if (!m_bVeinOpened) OpenVeinDev(0, 0);
      return 1;
    default:
      return 1;
  }
}

// ---- Methods -------------------------------------------------------------------------

void CSentrovaCtrl::AboutBox() {
  if (site_) site_->ShowAboutBox("Sentrova " + GetVersionId());
}

std::string CSentrovaCtrl::GetLocalMacIP() {
  std::vector<AdapterInfo> adapters;
  if (!ReadAdapters(adapters)) return std::string();
  return MacIpJson(adapters);
}

void CSentrovaCtrl::SetIfDrawRect(int32_t bifDrawRect) { g_guideBox.store(bifDrawRect != 0 ? 1 : 0); }

// Vein reader: the finger-vein side lives in control/vein.
VeinControl& CSentrovaCtrl::Vein() {
  if (!m_vein) m_vein = std::make_unique<VeinControl>(this, m_bVeinOpened, m_hasShowVein);
  return *m_vein;
}

int32_t CSentrovaCtrl::OpenVeinDev(int32_t lClient, int32_t handle) { return Vein().OpenVeinDev(lClient, handle); }

int32_t CSentrovaCtrl::CloseVeinDev() { return Vein().CloseVeinDev(); }

int32_t CSentrovaCtrl::SendVeinModelRequest(int32_t maxTime, int32_t fingerNum, const std::string& username,
                                            const std::string& userid) {
  return Vein().SendVeinModelRequest(maxTime, fingerNum, username, userid);
}

int32_t CSentrovaCtrl::SendVeinRecogRequest(int32_t maxTime, const std::string& username, const std::string& userid,
                                            const std::string& jsonFeatures) {
  return Vein().SendVeinRecogRequest(maxTime, username, userid, jsonFeatures);
}

void CSentrovaCtrl::SetClickButtonValue(int32_t value) { Vein().SetClickButtonValue(value); }

// ---- Event delivery ------------------------------------------------------------------

int64_t CSentrovaCtrl::WindowProc(platform::Message& msg) {
  switch (msg.id) {
    case WM_MODEL_NOTIFY:
      RouteNotify(msg, true);
      return 1;
    case WM_RECOG_NOTIFY:
      RouteNotify(msg, false);
      return 1;
    case WM_GRAPH_NOTIFY:
      OnGraphNotify(msg.wParam, msg.lParam);
      return 1;
    case WM_POWERBROADCAST:
      return OnPowerBroadcast(static_cast<int32_t>(msg.wParam));
    default:
      return 0;
  }
}

void CSentrovaCtrl::RouteNotify(platform::Message& msg, bool isEnrolment) {
  // The posted text is ours now: copy it, deliver the copy, free the original.
  std::string text = msg.text ? *msg.text : std::string();
  msg.text.reset();
  const int32_t kind = static_cast<int32_t>(static_cast<int64_t>(msg.wParam));
  int32_t dispid = 0;
  switch (kind) {
    case NOTIFY_STOP:
      dispid = isEnrolment ? DISPID_OnFaceModelStop : DISPID_OnFaceRecogStop;
      break;
    case NOTIFY_START:
      dispid = isEnrolment ? DISPID_OnFaceModelStart : DISPID_OnFaceRecogStart;
      break;
    case NOTIFY_STEP:
      dispid = isEnrolment ? DISPID_OnFaceModelStep : DISPID_OnFaceRecogStep;
      break;
    case NOTIFY_STATE_CHANGE:
      dispid = isEnrolment ? DISPID_OnFaceModelStateChange : DISPID_OnFaceRecogStateChange;
      break;
    default:
      return;  // unknown kind: nothing delivered
  }
  FireControlEvent(dispid, isEnrolment, kind, text);
}

void CSentrovaCtrl::FireControlEvent(int32_t dispid, bool isEnrolment, int32_t kind, const std::string& text) {
  if (m_hasShowVIS || m_hasShowVein) {
    InvokePageCallback(text, isEnrolment, kind);
    return;
  }
  if (sink_) sink_->OnEvent(dispid, EventName(dispid), platform::gbkToUtf8(text));
}

void CSentrovaCtrl::InvokePageCallback(const std::string& text, bool isEnrolment, int32_t kind) {
  if (m_pBrowser == nullptr) return;
  PageScript* script = m_pBrowser->GetDocumentScript();
  if (script == nullptr) return;
  int32_t id = script->GetIDsOfNames("callbackfunction");
  if (id < 0) return;
  int32_t code = isEnrolment ? kind : kind + RECOG_CODE_OFFSET;
  script->Invoke(id, code, platform::gbkToUtf8(text));
}

}  // namespace sentrova
