// sentrova-browser-host: the control's container for a real web page. It owns one control
// on its UI thread (this program's main thread), serves the page files on 127.0.0.1 and
// lets one page at a time drive the control through page/sentrova.js: the page's method
// calls, the eight events, the page's "callbackfunction", and the control's video window
// as JPEG frames.
//
//   sentrova-browser-host [--config FILE] [--port N] [--origins LIST] [--page-dir DIR] [--check]
//
//   --config FILE  the settings file (default: SENTROVA_BROWSER_CONFIG, else
//                  $XDG_CONFIG_HOME/sentrova/browser-host.conf, else
//                  ~/.config/sentrova/browser-host.conf; a missing default file is no error)
//   --port N       listen on 127.0.0.1:N (default: any free port)
//   --origins LIST the operator's page origins, comma-separated, that may connect beside
//                  this host's own (http://127.0.0.1:N and http://localhost:N)
//   --page-dir     folder of the page files (default: the installed page,
//                  share/sentrova/browser-page beside this program's bin/; the build
//                  tree's copy of the host: the source tree's browser/page)
//   --check        start, connect to itself as a page would (page, script, session, one
//                  method call), report and exit: 0 when everything answered
//
// Settings: the file's "port" and "origins" (settings.h), overridden by the environment's
// SENTROVA_BROWSER_PORT and SENTROVA_BROWSER_ORIGINS, overridden by the command line; the
// control's own settings as for every host (cameras, reader, folders).
//
// The address to open (with a start token that works once; after its use the host writes
// the next one) is kept in browser-host.address of the runtime folder, mode 0600; the
// session cookie's value in browser-host.secret beside it, kept across restarts.
//
// Standard output carries this host's protocol, one JSON object a line:
//   {"listening": "<address with token>", "port": N, "origins": [...], "addressFile": "...",
//    "settings": "<the settings file read, or \"\">"}
//   {"session": "opened", "id": 1, "origin": "..."}
//   {"session": "closed", "id": 1, "why": "...", "starts": {"model": 1, "recog": 0},
//    "stops": {"model": 1, "recog": 0}, "afterClose": [{"code": 3, "RETURNID": -1}]}
//       starts and stops count the workflow messages of the session, including those that
//       arrived after the page had gone (afterClose: dropped, as the page can no longer
//       take them)
//   {"refused": {"reason": "origin" | "token" | "host" | "path" | "another page is connected" | ...}}
//   {"check": "ok" | "failed", ...}
// Everything else (the libraries' own printing included) goes to standard error.
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sentrova.h"
#include "page_client.h"
#include "platform/window.h"
#include "preview.h"
#include "protocol.h"
#include "server.h"
#include "settings.h"

using namespace sentrova::browser;

namespace {

std::atomic<bool> g_stop{false};
FILE* g_out = stdout;  // the protocol stream

void onSignal(int) { g_stop.store(true); }

void say(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = false;
  const std::string line = Json::writeString(b, v) + "\n";
  std::fwrite(line.data(), 1, line.size(), g_out);
  std::fflush(g_out);
}

// The page of the session, as the control sees its host: an event sink and a browser
// whose document has a script. Messages that arrive while no page is connected are
// dropped, and noted.
struct Page {
  PageServer* server = nullptr;
  uint64_t session = 0;
  int starts[2] = {0, 0};  // enrolment, verification
  int stops[2] = {0, 0};
  Json::Value afterClose = Json::Value(Json::arrayValue);

  void count(bool verification, int kind, const char* text) {
    if (kind == 0) ++starts[verification ? 1 : 0];
    if (kind == 3) ++stops[verification ? 1 : 0];
    if (session != 0) return;
    Json::Value m;
    m["code"] = (verification ? 10 : 0) + kind;
    Json::Value parsed;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> r(rb.newCharReader());
    const std::string t = ValidUtf8(text ? text : "");
    if (r->parse(t.data(), t.data() + t.size(), &parsed, nullptr) && parsed.isObject()) {
      m["RETURNID"] = parsed.get("RETURNID", Json::Value());
      m["RETURNDESC"] = parsed.get("RETURNDESC", Json::Value());
    }
    afterClose.append(m);
  }
};

void onEvent(void* user, int32_t dispid, const char* name, const char* param) {
  auto* page = static_cast<Page*>(user);
  // dispids 1-4: enrolment start, state change, step, stop; 5 to 8: verification stop,
  // start, step, state change.
  static const int kKind[9] = {-1, 0, 1, 2, 3, 3, 0, 2, 1};
  if (dispid >= 1 && dispid <= 8) page->count(dispid >= 5, kKind[dispid], param);
  if (page->session != 0) page->server->SendText(page->session, EventMessage(dispid, name, param));
}

// The page's script decides, when the call arrives, whether it has a "callbackfunction":
// one without it drops the message there, as the control drops it here.
int32_t scriptLookup(void*, const char* name) { return std::strcmp(name, "callbackfunction") == 0 ? 1 : -1; }

void scriptInvoke(void* user, int32_t, int32_t code, const char* text) {
  auto* page = static_cast<Page*>(user);
  if ((code >= 0 && code <= 3) || (code >= 10 && code <= 13)) page->count(code >= 10, code % 10, text);
  if (page->session != 0) page->server->SendText(page->session, CallbackMessage(code, text));
}

void aboutBox(void* user, const char* text) {
  auto* page = static_cast<Page*>(user);
  if (page->session != 0) page->server->SendText(page->session, AboutMessage(text));
}

void invokeByName(SentrovaControl* ctrl, const char* name) {
  CallRequest call;
  call.method = name;
  call.id = 0;
  InvokeCall(ctrl, call);
}

// The page has gone: stop what it started, as its close methods do, and let every message
// its workflows still post arrive (and be dropped) before the next page may come.
void endSession(SentrovaControl* ctrl, Page& page, uint64_t id, const std::string& why) {
  page.session = 0;
  invokeByName(ctrl, "CloseVISCameraDev");
  invokeByName(ctrl, "CloseNIRCameraDev");
  invokeByName(ctrl, "CloseVeinDev");
  while (Sentrova_PumpMessages(ctrl, 0) > 0) {
  }
  Json::Value v;
  v["session"] = "closed";
  v["id"] = static_cast<Json::UInt64>(id);
  v["why"] = why;
  v["starts"]["model"] = page.starts[0];
  v["starts"]["recog"] = page.starts[1];
  v["stops"]["model"] = page.stops[0];
  v["stops"]["recog"] = page.stops[1];
  v["afterClose"] = page.afterClose;
  say(v);
  page.server->SessionFinished(id);
}

void handle(SentrovaControl* ctrl, Page& page, const PageEvent& e, int winW, int winH) {
  switch (e.kind) {
    case PageEvent::Kind::Opened: {
      page.session = e.session;
      page.starts[0] = page.starts[1] = page.stops[0] = page.stops[1] = 0;
      page.afterClose = Json::Value(Json::arrayValue);
      Json::Value v;
      v["session"] = "opened";
      v["id"] = static_cast<Json::UInt64>(e.session);
      v["origin"] = ValidUtf8(e.text);
      say(v);
      page.server->SendText(e.session, ReadyMessage(winW, winH));
      break;
    }
    case PageEvent::Kind::Message: {
      if (e.session != page.session) break;  // a page that has gone
      CallRequest call;
      std::string reply;
      if (ParseCall(e.text, call, reply)) reply = InvokeCall(ctrl, call);
      page.server->SendText(e.session, std::move(reply));
      break;
    }
    case PageEvent::Kind::Closed:
      if (e.session == page.session) endSession(ctrl, page, e.session, e.text);
      break;
    case PageEvent::Kind::Refused: {
      Json::Value why;
      Json::CharReaderBuilder rb;
      std::unique_ptr<Json::CharReader> r(rb.newCharReader());
      r->parse(e.text.data(), e.text.data() + e.text.size(), &why, nullptr);
      Json::Value v;
      v["refused"] = why;
      say(v);
      break;
    }
  }
}

// The settings: the file, then the environment, then the command line's (given ones only).
bool loadSettings(const std::string& configArg, const char* portArg, const char* originsArg, HostSettings& s,
                  std::string& file, std::string& error) {
  const char* named = std::getenv("SENTROVA_BROWSER_CONFIG");
  const bool explicitFile = !configArg.empty() || (named && *named);
  file = !configArg.empty() ? configArg : explicitFile ? std::string(named) : DefaultSettingsPath();
  if (!file.empty()) {
    std::ifstream in(file);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (!ParseSettings(text.str(), s, &error)) {
        error = file + ": " + error;
        return false;
      }
    } else if (explicitFile) {
      error = "cannot read the settings file " + file;
      return false;
    } else {
      file.clear();
    }
  }
  auto apply = [&](const char* what, const char* port, const char* origins) {
    if (port && !ParsePort(port, s.port)) {
      error = std::string(what) + ": the port takes 0 to 65535";
      return false;
    }
    if (origins && !ParseOrigins(origins, s.origins, &error)) {
      error = std::string(what) + ": " + error;
      return false;
    }
    return true;
  };
  return apply("SENTROVA_BROWSER_PORT / SENTROVA_BROWSER_ORIGINS", std::getenv("SENTROVA_BROWSER_PORT"),
               std::getenv("SENTROVA_BROWSER_ORIGINS")) &&
         apply("the command line", portArg, originsArg);
}

// The start check: the page, its script and one session with one call, as a browser
// would make them. Runs beside the UI thread, which serves the session.
Json::Value selfCheck(const PageServer& server) {
  Json::Value v;
  const uint16_t port = server.Port();
  const std::string address = server.Address();
  const HttpReply page = HttpGet(port, address.substr(address.find('/', 7)));
  const HttpReply script = HttpGet(port, "/sentrova.js");
  const HttpReply noToken = HttpGet(port, "/");
  v["page"] = page.status;
  v["script"] = script.status;
  v["pageWithoutToken"] = noToken.status;
  PageClient client;
  bool ok = page.status == 200 && script.status == 200 && noToken.status == 403 && !page.cookie.empty();
  client.SetCookie(page.cookie);
  if (ok && client.Connect(port, "/control", server.Origins().front())) {
    PageClient::Message m;
    ok = client.Read(m, 10000) && m.data.find("\"ready\"") != std::string::npos &&
         client.SendText("{\"id\":1,\"call\":\"GetVersionId\",\"args\":[]}");
    while (ok && client.Read(m, 10000) && (m.binary || m.data.find("\"id\":1") == std::string::npos)) {
    }
    Json::Value reply;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> r(rb.newCharReader());
    ok = ok && r->parse(m.data.data(), m.data.data() + m.data.size(), &reply, nullptr) && reply["result"].isString();
    if (ok) v["version"] = reply["result"];
    client.Close();
  } else {
    ok = false;
  }
  v["check"] = ok ? "ok" : "failed";
  return v;
}

// The page folder without --page-dir: the install's, found from this program's own folder;
// the build tree's copy of the host (the program in its build folder) serves the source tree's page.
std::string defaultPageDir() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string own = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./");
  own.erase(std::min(own.size(), own.rfind('/')));
  char resolved[PATH_MAX];
  if (::realpath(SENTROVA_BROWSER_BUILD_DIR, resolved) != nullptr && own == resolved) return SENTROVA_BROWSER_PAGE_DIR;
  return own + "/" SENTROVA_BROWSER_BIN_TO_PAGE_DIR;
}

}  // namespace

int main(int argc, char** argv) {
  const char* portArg = nullptr;
  const char* originsArg = nullptr;
  std::string configArg;
  std::string pageDir = defaultPageDir();
  bool check = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout
          << "usage: sentrova-browser-host [--config FILE] [--port N] [--origins LIST] [--page-dir DIR] "
             "[--check]\n"
             "The control's container for a real web page: owns one control, serves the page folder on\n"
             "127.0.0.1 only, lets in pages of its own origin and of the operator's origins, and prints the\n"
             "address to open (its one-time token is swapped for a session cookie; the next address is kept\n"
             "in a file only this user can read). Its own output is JSON lines.\n"
             "  --config FILE   the settings file (default: SENTROVA_BROWSER_CONFIG, else\n"
             "                  $XDG_CONFIG_HOME/sentrova/browser-host.conf, else ~/.config/sentrova/browser-host.conf)\n"
             "  --port N        listen on 127.0.0.1:N (default: the settings, else any free port)\n"
             "  --origins LIST  the operator's page origins, comma-separated, allowed beside the host's own\n"
             "  --page-dir DIR  the folder of the page files (default: the installed page beside bin/)\n"
             "  --check         connects to itself as a page would, reports and ends (0 when all answered)\n";
      return 0;
    }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      portArg = argv[++i];
    } else if (a == "--origins" && i + 1 < argc) {
      originsArg = argv[++i];
    } else if (a == "--config" && i + 1 < argc) {
      configArg = argv[++i];
    } else if (a == "--page-dir" && i + 1 < argc) {
      pageDir = argv[++i];
    } else if (a == "--check") {
      check = true;
    } else {
      std::cerr << "usage: sentrova-browser-host [--config FILE] [--port N] [--origins LIST] [--page-dir DIR] "
                   "[--check]\n";
      return 2;
    }
  }
  HostSettings settings;
  std::string settingsFile, error;
  if (!loadSettings(configArg, portArg, originsArg, settings, settingsFile, error)) {
    std::cerr << "sentrova-browser-host: " << error << "\n";
    return 2;
  }
  std::string runtime;
  std::string secret;
  if (!RuntimeFolder(runtime, &error) || !KeptSecret(runtime + "/browser-host.secret", secret, &error)) {
    std::cerr << "sentrova-browser-host: " << error << "\n";
    return 1;
  }
  const std::string addressFile = runtime + "/browser-host.address";
  // This host's protocol keeps the real standard output; whatever else writes to standard
  // output (the libraries print scores there) lands on standard error.
  const int protocolFd = ::dup(STDOUT_FILENO);
  if (protocolFd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) g_out = ::fdopen(protocolFd, "w");
  if (!g_out) g_out = stderr;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (::access(pageDir.c_str(), R_OK | X_OK) != 0) {
    std::cerr << "sentrova-browser-host: the page folder " << pageDir
              << " cannot be read; every page answers 404 (name the folder with --page-dir)\n";
  }
  ServerOptions options;
  options.pageDir = pageDir;
  options.port = settings.port;
  options.origins = settings.origins;
  options.token = NewToken();
  options.secret = secret;
  if (options.token.empty()) {
    std::cerr << "sentrova-browser-host: no random source for the token\n";
    return 1;
  }
  options.addressChanged = [addressFile](const std::string& address) {
    std::string why;
    if (!WritePrivateFile(addressFile, address + "\n", &why)) std::cerr << "sentrova-browser-host: " << why << "\n";
  };

  SentrovaControl* ctrl = Sentrova_CreateControl();
  if (!ctrl || Sentrova_CreateWindow(ctrl) != 0) {
    std::cerr << "sentrova-browser-host: the control could not be created\n";
    return 1;
  }
  PageServer server(std::move(options));
  if (!server.Start(&error)) {
    std::cerr << "sentrova-browser-host: " << error << "\n";
    Sentrova_DestroyControl(ctrl);
    return 1;
  }
  Page page;
  page.server = &server;
  SentrovaHost host{};
  host.user = &page;
  host.on_event = onEvent;
  host.script_lookup = scriptLookup;
  host.script_invoke = scriptInvoke;
  host.about_box = aboutBox;
  Sentrova_SetHost(ctrl, &host);

  const platform::WindowId video = Sentrova_GetVideoWindow(ctrl);
  int winW = 0, winH = 0;
  platform::windowSize(video, winW, winH);
  PreviewStreamer preview(video, PreviewSink{[&server] { return server.ActiveSession(); },
                                             [&server](uint64_t s, std::shared_ptr<const std::vector<uint8_t>> f) {
                                               return server.SendFrame(s, std::move(f));
                                             }});
  preview.Start();

  Json::Value hello;
  hello["listening"] = server.Address();
  hello["port"] = server.Port();
  for (const auto& o : server.Origins()) hello["origins"].append(o);
  hello["addressFile"] = addressFile;
  hello["settings"] = settingsFile;
  say(hello);
  std::cerr << "sentrova-browser-host: open the address in " << addressFile << " in Chromium or Firefox\n";

  std::atomic<int> checkResult{-1};
  std::thread checker;
  if (check) {
    checker = std::thread([&] {
      Json::Value v = selfCheck(server);
      say(v);
      checkResult.store(v["check"].asString() == "ok" ? 0 : 1);
      g_stop.store(true);
    });
  }

  // The UI thread: the control's messages and the page's requests, one at a time.
  while (!g_stop.load()) {
    Sentrova_PumpMessages(ctrl, 0);
    PageEvent e;
    if (server.NextEvent(e, 5)) handle(ctrl, page, e, winW, winH);
  }
  if (checker.joinable()) checker.join();
  if (page.session != 0) endSession(ctrl, page, page.session, "the host stops");
  preview.Stop();
  server.Stop();
  Sentrova_SetHost(ctrl, nullptr);
  Sentrova_DestroyControl(ctrl);
  return check ? checkResult.load() : 0;
}
