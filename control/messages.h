#pragma once
// Window messages between the workers, the camera library and the control's window.
#include <cstdint>

#include "platform/window.h"

// The camera library's graph-event message (WM_USER + 20), as its header also names it.
#ifndef WM_GRAPH_NOTIFY
#define WM_GRAPH_NOTIFY 0x0414
#endif

namespace sentrova {

constexpr uint32_t WM_MODEL_NOTIFY = platform::kWmUser + 100;  // 0x464
constexpr uint32_t WM_RECOG_NOTIFY = platform::kWmUser + 101;  // 0x465
constexpr uint32_t WM_POWERBROADCAST = 0x0218;

constexpr int32_t NOTIFY_START = 0;
constexpr int32_t NOTIFY_STATE_CHANGE = 1;
constexpr int32_t NOTIFY_STEP = 2;
constexpr int32_t NOTIFY_STOP = 3;
constexpr int32_t RECOG_CODE_OFFSET = 10;

// Power broadcast events and answers.
constexpr int32_t PBT_APMQUERYSUSPEND = 0;
constexpr int32_t PBT_APMSUSPEND = 4;
constexpr int32_t PBT_APMRESUMESUSPEND = 7;
constexpr int64_t BROADCAST_QUERY_DENY = 0x424D5144;

// Events of the event interface.
constexpr int32_t DISPID_OnFaceModelStart = 1;
constexpr int32_t DISPID_OnFaceModelStateChange = 2;
constexpr int32_t DISPID_OnFaceModelStep = 3;
constexpr int32_t DISPID_OnFaceModelStop = 4;
constexpr int32_t DISPID_OnFaceRecogStop = 5;
constexpr int32_t DISPID_OnFaceRecogStart = 6;
constexpr int32_t DISPID_OnFaceRecogStep = 7;
constexpr int32_t DISPID_OnFaceRecogStateChange = 8;

const char* EventName(int32_t dispid);

}  // namespace sentrova
