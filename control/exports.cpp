// The control's C interface for its host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Sentrova.h"
#include "dispatch.h"
#include "log.h"
#include "platform/window.h"

using namespace sentrova;

struct SentrovaControl {
  CSentrovaCtrl ctrl;

  // Adapters from the host's function table to the control's host interfaces.
  struct Script final : PageScript {
    SentrovaHost host{};
    int32_t GetIDsOfNames(const std::string& name) override {
      return host.script_lookup ? host.script_lookup(host.user, name.c_str()) : -1;
    }
    void Invoke(int32_t id, int32_t code, const std::string& text) override {
      if (host.script_invoke) host.script_invoke(host.user, id, code, text.c_str());
    }
  };
  struct Web final : Browser {
    Script* script = nullptr;
    PageScript* GetDocumentScript() override { return script && script->host.script_lookup ? script : nullptr; }
  };
  struct Site final : ClientSite, EventSink {
    SentrovaHost host{};
    Web* web = nullptr;
    Browser* QueryBrowser() override { return host.script_lookup ? web : nullptr; }
    void ShowAboutBox(const std::string& text) override {
      if (host.about_box) host.about_box(host.user, text.c_str());
    }
    void OnEvent(int32_t dispid, const char* name, const std::string& param) override {
      if (host.on_event) host.on_event(host.user, dispid, name, param.c_str());
    }
  };

  Script script;
  Web web;
  Site site;
  bool connected = false;
  bool toldNoWindow = false;  // the notice below is given once per control
};

namespace {
// A request whose progress and result reach the host only as messages to the control's
// window: without Sentrova_CreateWindow they can never be delivered. Said once (log and
// standard error), at the first such request; the request itself goes on as before.
void TellIfNoWindow(SentrovaControl& control, int32_t dispid) {
  if (control.toldNoWindow || control.ctrl.Window() != 0) return;
  for (const char* name : {"SendModelRequest", "SendVISRecogRequest", "SendNIRRecogRequest", "SendVeinModelRequest",
                           "SendVeinRecogRequest"}) {
    if (dispid != GetIDOfName(name)) continue;
    control.toldNoWindow = true;
    const std::string text = std::string("Sentrova: ") + name +
                             " on a control without a window: its messages (events and callbackfunction calls) "
                             "cannot be delivered; call Sentrova_CreateWindow after Sentrova_CreateControl";
    LogText(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
}

char* dupText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
}  // namespace

extern "C" {

SENTROVA_API SentrovaControl* Sentrova_CreateControl(void) {
  try {
    return new SentrovaControl;
  } catch (...) {
    return nullptr;
  }
}

SENTROVA_API void Sentrova_DestroyControl(SentrovaControl* control) { delete control; }

SENTROVA_API int32_t Sentrova_CreateWindow(SentrovaControl* control) {
  return control ? control->ctrl.CreateControlWindow() : -1;
}

SENTROVA_API uint32_t Sentrova_GetWindow(SentrovaControl* control) { return control ? control->ctrl.Window() : 0; }

SENTROVA_API uint32_t Sentrova_GetVideoWindow(SentrovaControl* control) {
  return control ? control->ctrl.VideoDialog() : 0;
}

SENTROVA_API void Sentrova_SetHost(SentrovaControl* control, const SentrovaHost* host) {
  if (!control) return;
  if (host == nullptr) {
    control->ctrl.SetClientSite(nullptr);
    control->ctrl.SetEventSink(nullptr);
    control->connected = false;
    return;
  }
  control->script.host = *host;
  control->site.host = *host;
  control->web.script = &control->script;
  control->site.web = &control->web;
  control->ctrl.SetEventSink(&control->site);
  control->ctrl.SetClientSite(&control->site);
  control->connected = true;
}

SENTROVA_API int32_t Sentrova_GetIDsOfNames(const char* name) { return name ? GetIDOfName(name) : DISPID_UNKNOWN; }

SENTROVA_API int32_t Sentrova_Invoke(SentrovaControl* control, int32_t dispid, const SentrovaVariant* args,
                                     int32_t argc, SentrovaVariant* result, int32_t* arg_error) {
  if (!control || argc < 0 || (argc > 0 && !args)) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> in(static_cast<size_t>(argc));
  for (int32_t i = 0; i < argc; ++i) {
    const SentrovaVariant& a = args[i];
    switch (a.type) {
      case SENTROVA_VT_I4:
        in[i] = Variant::I4(a.i4);
        break;
      case SENTROVA_VT_R4:
        in[i] = Variant::R4(a.r4);
        break;
      case SENTROVA_VT_BSTR:
        in[i] = Variant::BStr(a.bstr ? a.bstr : "");
        break;
      default:
        in[i] = Variant();
        break;
    }
  }
  Variant out;
  int32_t hr;
  TellIfNoWindow(*control, dispid);
  try {
    hr = Invoke(control->ctrl, dispid, in, &out, arg_error);
  } catch (...) {
    return static_cast<int32_t>(0x80020009u);  // DISP_E_EXCEPTION
  }
  if (result) {
    result->type = static_cast<int32_t>(out.type);
    result->i4 = out.i4;
    result->r4 = out.r4;
    result->bstr = out.type == VarType::BStr ? dupText(out.bstr) : nullptr;
  }
  return hr;
}

SENTROVA_API void Sentrova_FreeString(const char* text) { std::free(const_cast<char*>(text)); }

SENTROVA_API int32_t Sentrova_PumpMessages(SentrovaControl* control, int32_t wait_ms) {
  if (!control || control->ctrl.Window() == 0) return 0;
  if (wait_ms > 0) platform::waitForMessage(control->ctrl.Window(), wait_ms);
  return static_cast<int32_t>(control->ctrl.PumpMessages());
}

SENTROVA_API int64_t Sentrova_PowerBroadcast(SentrovaControl* control, int32_t event) {
  return control ? control->ctrl.OnPowerBroadcast(event) : 0;
}

SENTROVA_API int32_t Sentrova_GetInterfaceSafetyOptions(SentrovaControl* control, const char* iid, uint32_t* supported,
                                                        uint32_t* enabled) {
  if (!control || !iid) return E_NOINTERFACE_;
  return control->ctrl.GetInterfaceSafetyOptions(iid, supported, enabled);
}

SENTROVA_API int32_t Sentrova_SetInterfaceSafetyOptions(SentrovaControl* control, const char* iid, uint32_t mask,
                                                        uint32_t enabled) {
  if (!control || !iid) return E_NOINTERFACE_;
  return control->ctrl.SetInterfaceSafetyOptions(iid, mask, enabled);
}

}  // extern "C"
