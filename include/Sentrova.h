#ifndef SENTROVA_H
#define SENTROVA_H
/* The biometric control, hosted by a page or by a stand-in host. The host creates the
 * control, creates its window on the thread that will pump its messages (the control's
 * UI thread), connects its event sink and browser script, and calls methods by dispid.
 * Every text crossing this interface is UTF-8.
 *
 * The methods behind the dispids (their arguments, results and when they may be called),
 * the events and the page's callbackfunction codes, every RETURNID with its text and the
 * JSON layouts of the results are described in share/doc/sentrova/page-interface.md of the
 * install (docs/page-interface.md in the source tree).
 *
 * Without Sentrova_CreateWindow no event or callbackfunction call is ever delivered: the
 * first request that would send some says so once, in the log and on standard error.
 * The face engine prints its score lines for every compared pair to standard output;
 * SENTROVA_SCORE_OUTPUT=stderr sends them to standard error. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENTROVA_API __attribute__((visibility("default")))

#define SENTROVA_PROGID "SENTROVA.SentrovaCtrl.1"
#define SENTROVA_PROPPAGE_PROGID "SENTROVA.SentrovaPropPage.1"
#define SENTROVA_CLSID "{5B0E2C71-8A3D-4F6B-9C1E-2D7A4E9F0B13}"
#define SENTROVA_DISPATCH_IID "{7C1F3D82-9B4E-4A7C-8D2F-3E8B5FA01C24}"
#define SENTROVA_EVENTS_IID "{8D204E93-AC5F-4B8D-9E30-4F9C60B12D35}"
#define SENTROVA_TYPELIB_ID "{9E315FA4-BD60-4C9E-AF41-50AD71C23E46}"
#define SENTROVA_MISC_STATUS 0x20191

enum { SENTROVA_VT_EMPTY = 0, SENTROVA_VT_I4 = 3, SENTROVA_VT_R4 = 4, SENTROVA_VT_BSTR = 8 };

typedef struct SentrovaVariant {
  int32_t type; /* SENTROVA_VT_* */
  int32_t i4;
  float r4;
  const char* bstr; /* in arguments: the caller's text; in a result: free with Sentrova_FreeString */
} SentrovaVariant;

typedef struct SentrovaHost {
  void* user;
  /* One of the eight events fired (no own-window mode). */
  void (*on_event)(void* user, int32_t dispid, const char* name, const char* param);
  /* The page script behind the browser; either may be NULL (no browser, no script). */
  int32_t (*script_lookup)(void* user, const char* name); /* -1: no such function */
  void (*script_invoke)(void* user, int32_t id, int32_t code, const char* text);
  void (*about_box)(void* user, const char* text);
} SentrovaHost;

typedef struct SentrovaControl SentrovaControl;

SENTROVA_API SentrovaControl* Sentrova_CreateControl(void);
SENTROVA_API void Sentrova_DestroyControl(SentrovaControl* control);
/* Creates the control's window and video dialog on the calling thread: 0, or -1. */
SENTROVA_API int32_t Sentrova_CreateWindow(SentrovaControl* control);
SENTROVA_API uint32_t Sentrova_GetWindow(SentrovaControl* control);
SENTROVA_API uint32_t Sentrova_GetVideoWindow(SentrovaControl* control);
/* Connects the host; NULL removes the client site. The structure is copied. */
SENTROVA_API void Sentrova_SetHost(SentrovaControl* control, const SentrovaHost* host);
/* Dispid of a method (case-insensitive), or -1. */
SENTROVA_API int32_t Sentrova_GetIDsOfNames(const char* name);
/* 0, or a dispatch error (member not found, bad parameter count, type mismatch, overflow). */
SENTROVA_API int32_t Sentrova_Invoke(SentrovaControl* control, int32_t dispid, const SentrovaVariant* args,
                                     int32_t argc, SentrovaVariant* result, int32_t* arg_error);
SENTROVA_API void Sentrova_FreeString(const char* text);
/* Waits up to wait_ms for messages and dispatches what is pending; returns the count. */
SENTROVA_API int32_t Sentrova_PumpMessages(SentrovaControl* control, int32_t wait_ms);
/* A power broadcast event; returns the control's answer. */
SENTROVA_API int64_t Sentrova_PowerBroadcast(SentrovaControl* control, int32_t event);
SENTROVA_API int32_t Sentrova_GetInterfaceSafetyOptions(SentrovaControl* control, const char* iid, uint32_t* supported,
                                                        uint32_t* enabled);
SENTROVA_API int32_t Sentrova_SetInterfaceSafetyOptions(SentrovaControl* control, const char* iid, uint32_t mask,
                                                        uint32_t enabled);

#ifdef __cplusplus
}
#endif
#endif
