#ifndef LENSLINK_H
#define LENSLINK_H
/* Camera library Lenslink: lists and identifies the video input devices, opens one camera
 * per camera object with a capture graph, delivers every frame to the caller's callback
 * (with an optional preview into a window canvas and a guide box for the face), and
 * exposes the camera's properties and graph events. Every call can be logged (registry
 * switch "Lenslink" under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\TarvelEye).
 *
 * All functions return 0 on success and -1 on failure unless stated otherwise. They are
 * meant to be called from one thread; only the frame callback runs on the camera's
 * streaming thread. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LENSLINK_API __attribute__((visibility("default")))

/* One UTF-16 code unit, as the device names are kept. */
#ifdef __cplusplus
typedef char16_t QUVO_WCHAR;
#else
typedef uint_least16_t QUVO_WCHAR;
#endif

/* A window handle: a platform window id (platform::WindowId) widened to pointer size;
 * 0 is no window. */
typedef uintptr_t QUVO_HWND;

/* The camera object handle returned by QUVO_CreateCameraObj. */
typedef void* QUVO_HANDLE;

/* Graph-event message posted to the record's hwndNotify (WM_USER + 20). */
#define WM_GRAPH_NOTIFY 0x0414

/* Pixel format codes handed to the frame callback. */
#define QUVO_FORMAT_UYVY 1
#define QUVO_FORMAT_RGB24 2

/* QUVO_HandleEvent results besides -1. */
#define QUVO_EVENT_DEVICE_LOST 0
#define QUVO_EVENT_DEVICE_BACK 1
#define QUVO_EVENT_NONE 2

/* Property ids of QUVO_SetVideoStreamPro, QUVO_GetVideoStreamPro and
 * QUVO_GetVideoStreamProRange: 0..9 video processing, 10..16 camera control. */
enum {
  QUVO_PROP_BRIGHTNESS = 0,
  QUVO_PROP_CONTRAST = 1,
  QUVO_PROP_HUE = 2,
  QUVO_PROP_SATURATION = 3,
  QUVO_PROP_SHARPNESS = 4,
  QUVO_PROP_GAMMA = 5,
  QUVO_PROP_COLOR_ENABLE = 6,
  QUVO_PROP_WHITE_BALANCE = 7,
  QUVO_PROP_BACKLIGHT_COMPENSATION = 8,
  QUVO_PROP_GAIN = 9,
  QUVO_PROP_PAN = 10,
  QUVO_PROP_TILT = 11,
  QUVO_PROP_ROLL = 12,
  QUVO_PROP_ZOOM = 13,
  QUVO_PROP_EXPOSURE = 14,
  QUVO_PROP_IRIS = 15,
  QUVO_PROP_FOCUS = 16
};

/* Property flags (value flags and range capabilities). */
#define QUVO_PROP_FLAG_AUTO 0x1
#define QUVO_PROP_FLAG_MANUAL 0x2

/* The 40-byte device-independent bitmap header that comes with every frame. */
typedef struct QUVO_BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight; /* positive: rows bottom-up */
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression; /* 0 for RGB, else a FOURCC such as 'UYVY' */
  uint32_t biSizeImage;   /* bytes of one frame */
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} QUVO_BITMAPINFOHEADER;

/* The caller's frame function, called on the streaming thread for every frame:
 * sample bytes (valid during the call; at least header->biSizeImage bytes), the frame's
 * header, format code (1 UYVY, 2 RGB24), the record's nDevIndex and its pUser.
 * RGB24 frames are bottom-up rows of blue, green, red, each row padded to 4 bytes. */
typedef void (*FrameCallback)(const unsigned char* sample, const QUVO_BITMAPINFOHEADER* header, int32_t format,
                              int32_t devIndex, void* user);

/* Settings of a camera (written by the caller) and identity of its device (written by the
 * library). Zero it, then fill what is wanted: every field left 0 asks for nothing. */
typedef struct CameraDevPro {
  QUVO_HWND hwndVideo;             /* preview window and owner of the property dialog */
  QUVO_HWND hwndNotify;            /* receives WM_GRAPH_NOTIFY */
  QUVO_WCHAR szDevicePath[1024];   /* device display name, terminated */
  QUVO_WCHAR szFriendlyName[1024]; /* device friendly name, terminated */
  int32_t nRunFailed;              /* 1 after running the graph failed */
  int32_t bFound;                  /* 1 when the device at the index was identified */
  int32_t nDevIndex;               /* device to open; handed to the callback */
  int32_t nPid;                    /* USB product id */
  int32_t nVid;                    /* USB vendor id */
  int32_t nWidth;                  /* requested size, applied when both are > 0 */
  int32_t nHeight;
  int32_t nFrameInterval; /* requested frame interval, 100 ns units, when > 0 */
  int32_t nReserved[2];
  int32_t bVisCamera;             /* 1 for the visible-light camera */
  int32_t bNirCamera;             /* 1 for the near-infrared camera */
  int32_t bDrawRect;              /* 1 to draw the guide box on the preview */
  int32_t bDrawRectOnly;          /* 1: QUVO_SetCameraDevPro changes only bDrawRect */
  FrameCallback pfnFrameCallback; /* null for no delivery */
  void* pUser;                    /* handed back to the callback */
} CameraDevPro;

/* 1 */ LENSLINK_API int QUVO_EnumSysCameraDev(void);
/* 2 */ LENSLINK_API int QUVO_GetSpecialCamPro(int index, CameraDevPro* record);
/* 3 */ LENSLINK_API QUVO_HANDLE QUVO_CreateCameraObj(void);
/* 4 */ LENSLINK_API int QUVO_ReleaseCameraObj(QUVO_HANDLE* handle);
/* 5 */ LENSLINK_API int QUVO_SetCameraDevPro(QUVO_HANDLE handle, const CameraDevPro* record);
/* 6 */ LENSLINK_API int QUVO_GetCameraDevPro(QUVO_HANDLE handle, CameraDevPro* record);
/* 7 */ LENSLINK_API int QUVO_OpenCamerDev(QUVO_HANDLE handle);
/* 8 */ LENSLINK_API int QUVO_CloseCamerDev(QUVO_HANDLE handle);
/* 9 */ LENSLINK_API int QUVO_SetVideoStreamPro(QUVO_HANDLE handle, int property, int value);
/* 10 */ LENSLINK_API int QUVO_GetVideoStreamPro(QUVO_HANDLE handle, int property, int* value);
/* 11 */ LENSLINK_API int QUVO_GetVideoStreamProRange(QUVO_HANDLE handle, int property, int* minimum, int* maximum,
                                                      int* step, int* defaultValue, int* flags);
/* 12 */ LENSLINK_API int QUVO_ShowVideoProDlg(QUVO_HANDLE handle);
/* 13: 0 device lost, 1 device back, 2 nothing to report, -1 failure. */
LENSLINK_API int QUVO_HandleEvent(QUVO_HANDLE handle, uint64_t wParam, int64_t lParam);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QUVO_BITMAPINFOHEADER) == 40, "bitmap header is 40 bytes");
static_assert(offsetof(CameraDevPro, szDevicePath) == 2 * sizeof(void*), "record layout");
static_assert(offsetof(CameraDevPro, nRunFailed) == 2 * sizeof(void*) + 4096, "record layout");
static_assert(offsetof(CameraDevPro, bDrawRectOnly) == 2 * sizeof(void*) + 4096 + 13 * 4, "record layout");
static_assert(sizeof(void*) != 8 || (offsetof(CameraDevPro, pfnFrameCallback) == 4168 && sizeof(CameraDevPro) == 4184),
              "64-bit record: pointers widened, field order kept");
static_assert(sizeof(void*) != 4 || sizeof(CameraDevPro) == 4168, "32-bit record is 4168 bytes");
#endif

#endif /* LENSLINK_H */
