// The thirteen exports of the camera library. Every call writes one call-log record: the
// success text, or the text of the step that failed.
#include <cstring>
#include <new>

#include "Lenslink.h"
#include "call_log.h"
#include "dxgraph.h"
#include "identify.h"

using lenslink::CDXGraph;
using lenslink::WriteCallLog;
using lenslink::graph::failed;
using lenslink::graph::HRESULT;

namespace {

// A handle is valid from QUVO_CreateCameraObj until QUVO_ReleaseCameraObj; anything else
// (null, released, never made) is an invalid argument.
CDXGraph* camera(QUVO_HANDLE handle) {
  return lenslink::isLiveCamera(handle) ? static_cast<CDXGraph*>(handle) : nullptr;
}

int fail(const char* text) {
  WriteCallLog(text, true);
  return -1;
}

int ok(const char* text) {
  WriteCallLog(text, false);
  return 0;
}

}  // namespace

extern "C" {

LENSLINK_API int QUVO_EnumSysCameraDev(void) {
  std::vector<lenslink::graph::MonikerPtr> monikers;
  const HRESULT hr = lenslink::graph::CreateVideoInputEnumerator(&monikers);
  if (failed(hr) || monikers.empty()) {
    WriteCallLog("QUVO_EnumSysCameraDev--CreateClassEnumerator", true);
    return 0;
  }
  WriteCallLog("QUVO_EnumSysCameraDev", false);
  return static_cast<int>(monikers.size());
}

LENSLINK_API int QUVO_GetSpecialCamPro(int index, CameraDevPro* record) {
  if (index < 0 || !record) return fail("QUVO_GetSpecialCamPro: Invalid Para");
  CDXGraph* temp = new (std::nothrow) CDXGraph();
  if (!temp) return fail("QUVO_GetSpecialCamPro: FindCaptureDevice");
  const HRESULT hr = lenslink::FindCaptureDevice(nullptr, record, temp, index, true);
  delete temp;
  if (failed(hr)) return fail("QUVO_GetSpecialCamPro: FindCaptureDevice");
  return ok("QUVO_GetSpecialCamPro");
}

LENSLINK_API QUVO_HANDLE QUVO_CreateCameraObj(void) {
  CDXGraph* cam = new (std::nothrow) CDXGraph();
  if (!cam) {
    WriteCallLog("QUVO_CreateCameraObj", true);
    return nullptr;
  }
  lenslink::registerCamera(cam);
  WriteCallLog("QUVO_CreateCameraObj", false);
  return cam;
}

LENSLINK_API int QUVO_ReleaseCameraObj(QUVO_HANDLE* handle) {
  if (!handle || !camera(*handle)) return fail("QUVO_ReleaseCameraObj: Invalid Para");
  CDXGraph* cam = static_cast<CDXGraph*>(*handle);
  lenslink::unregisterCamera(cam);
  delete cam;  // stops the graph and joins its streaming thread first
  return ok("QUVO_ReleaseCameraObj");
}

LENSLINK_API int QUVO_SetCameraDevPro(QUVO_HANDLE handle, const CameraDevPro* record) {
  CDXGraph* cam = camera(handle);
  if (!cam || !record) return fail("QUVO_SetCameraDevPro: Invalid Para");
  if (failed(cam->SetCameraProperty(record))) return fail("QUVO_SetCameraDevPro: SetCameraProperty");
  return ok("QUVO_SetCameraDevPro");
}

LENSLINK_API int QUVO_GetCameraDevPro(QUVO_HANDLE handle, CameraDevPro* record) {
  CDXGraph* cam = camera(handle);
  if (!cam || !record) return fail("QUVO_GetCameraDevPro: Invalid Para");
  std::memcpy(record, &cam->record, sizeof *record);
  return ok("QUVO_GetCameraDevPro");
}

LENSLINK_API int QUVO_OpenCamerDev(QUVO_HANDLE handle) {
  CDXGraph* cam = camera(handle);
  if (!cam) return fail("QUVO_OpenCameraDev: Invalid Para");
  if (failed(cam->InitCaptureDevice())) return fail("QUVO_OpenCameraDev: InitCaptureDevice");
  if (failed(cam->SetNotifyWindow())) WriteCallLog("QUVO_OpenCameraDev: SetNotifyWindow", true);
  if (!cam->Run()) return fail("QUVO_OpenCameraDev: Run");
  return ok("QUVO_OpenCameraDev");
}

LENSLINK_API int QUVO_CloseCamerDev(QUVO_HANDLE handle) {
  CDXGraph* cam = camera(handle);
  if (!cam) return fail("QUVO_CloseCamerDev: Invalid Para");
  if (!cam->Stop()) return fail("QUVO_CloseCamerDev: Stop");
  return ok("QUVO_CloseCamerDev");
}

LENSLINK_API int QUVO_SetVideoStreamPro(QUVO_HANDLE handle, int property, int value) {
  CDXGraph* cam = camera(handle);
  if (!cam) return fail("QUVO_SetVideoStreamPro: Invaild Para");
  if (failed(cam->SetVideoProperty(property, value))) return fail("QUVO_SetVideoStreamPro: SetVideoProperty");
  return ok("QUVO_SetVideoStreamPro");
}

LENSLINK_API int QUVO_GetVideoStreamPro(QUVO_HANDLE handle, int property, int* value) {
  CDXGraph* cam = camera(handle);
  if (!cam || !value) return fail("QUVO_GetVideoStreamPro: Invalid Para");
  if (failed(cam->GetVideoProperty(property, value))) return fail("QUVO_GetVideoStreamPro: GetVideoProperty");
  return ok("QUVO_GetVideoStreamPro");
}

LENSLINK_API int QUVO_GetVideoStreamProRange(QUVO_HANDLE handle, int property, int* minimum, int* maximum, int* step,
                                             int* defaultValue, int* flags) {
  CDXGraph* cam = camera(handle);
  if (!cam || !minimum || !maximum || !step || !defaultValue || !flags) {
    return fail("QUVO_GetVideoStreamProRange: Invalid Para");
  }
  if (failed(cam->GetVideoPropertyRange(property, minimum, maximum, step, defaultValue, flags))) {
    return fail("QUVO_GetVideoStreamProRange: GetVideoPropertyRange");
  }
  return ok("QUVO_GetVideoStreamProRange");
}

LENSLINK_API int QUVO_ShowVideoProDlg(QUVO_HANDLE handle) {
  CDXGraph* cam = camera(handle);
  if (!cam) return fail("QUVO_ShowVideoProDlg: Invalid Para");
  if (failed(cam->ShowVideoProDlg())) return fail("QUVO_ShowVideoProDlg: ShowVideoProDlg");
  return ok("QUVO_ShowVideoProDlg");
}

LENSLINK_API int QUVO_HandleEvent(QUVO_HANDLE handle, uint64_t, int64_t) {
  CDXGraph* cam = camera(handle);
  if (!cam) return fail("QUVO_HandleEvent: Invalid Para");
  const int r = cam->HandleEvent();
  if (r < 0) return fail("QUVO_HandleEvent: HandleEvent");
  WriteCallLog("QUVO_HandleEvent", false);
  return r;
}

}  // extern "C"
