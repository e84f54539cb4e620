// sentrova-host: a command-line stand-in for the page. It creates the control, reads one
// request per line (JSON) from a file or standard input, and prints every method result,
// event and "callbackfunction" call as one JSON line, texts in UTF-8.
//
//   sentrova-host [--brief] [--readable] [--pictures <folder>] [script.jsonl | -]
//     --brief      shortens long texts (pictures and templates in Base64)
//     --readable   prints the JSON texts a message holds (results inside results) as JSON
//                  values, not as strings inside strings; the raw form is the default
//     --pictures   saves the pictures each message carries (face JPEGs, live pictures,
//                  finger-vein image sets) into the folder (made 0700 when missing; each
//                  file 0600), and prints a {"saved": [...]} line naming the files
//
// Standard output carries these JSON lines only: anything else the libraries print there
// (the matching engine's score printout) goes to standard error, as do the host's own
// diagnostics. Every request line gets its result line(s) or an {"error": ...} line saying
// what is wrong with it, and the host goes on with the next line.
//
// Requests:
//   {"call": "GetVersionId", "args": []}      integers pass as I4, other numbers as R4,
//                                             strings as BSTR
//   {"pump": 500}                             dispatch messages for up to 500 ms
//   {"power": 0}                              a power broadcast event
//   {"safety": "IDispatch", "mask": 3, "enabled": 3}
//   {"script": false}                         the page has no "callbackfunction" (true: it has)
//   {"browser": false}                        no browser behind the site (true: there is one)
//   {"comment": "..."}                        printed as it is
//   {"camera": "<folder>"}                    the virtual camera now plays the images of the
//                                             folder (name order, looping, 15 frames a second)
//   {"wait": "OnFaceModelStop", "timeout": 60000}
//                                             dispatch messages until that event (or its
//                                             "callbackfunction" code) arrives; when the
//                                             last request that would end in it was refused
//                                             and none is running, a {"wait", "note"} line
//                                             says so at once
//   {"keep": "vis", "from": "OnFaceModelStop", "member": "VIS"}
//                                             keep a member of the last such message; "$vis"
//                                             in a later call's arguments stands for it; with
//                                             "only": ["feature"] the member is a JSON text of
//                                             which only those members are kept (as a page
//                                             stores a vein model without its pictures)
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Sentrova.h"
#include "host_io.h"
#include "json_text.h"
#include "virtual_camera.h"

namespace {

struct Page {
  bool hasScript = true;
  bool hasBrowser = true;
  // The page's copy of the messages: the last text of each event, by event name.
  std::map<std::string, std::string> last;
  std::map<std::string, std::string> kept;
  // Per stop event: requests started that have not stopped yet, and the last refused call
  // that would have ended in it (so that a wait for its stop ends at once).
  std::map<std::string, int> pending;
  std::map<std::string, std::string> refused;
};

// The stop event that a request method's request ends in ("" for other methods).
std::string StopEventOf(const std::string& method) {
  if (method == "SendModelRequest" || method == "SendVeinModelRequest") return "OnFaceModelStop";
  if (method == "SendVISRecogRequest" || method == "SendNIRRecogRequest" || method == "SendVeinRecogRequest")
    return "OnFaceRecogStop";
  return std::string();
}

void NoteMessage(Page& page, const std::string& name, const std::string& text) {
  page.last[name] = text;
  auto it = page.pending.find(name);
  if (it != page.pending.end() && it->second > 0) --it->second;
}

Page* g_page = nullptr;

const char* const kEventOfCode[] = {"OnFaceModelStart", "OnFaceModelStateChange", "OnFaceModelStep", "OnFaceModelStop"};
const char* const kEventOfRecogCode[] = {"OnFaceRecogStart", "OnFaceRecogStateChange", "OnFaceRecogStep",
                                         "OnFaceRecogStop"};

// Real cameras are listed after the virtual one unless $SENTROVA_V4L2_CAMERAS is 0.
bool platform_setting_v4l2() {
  const char* v = std::getenv("SENTROVA_V4L2_CAMERAS");
  return !(v && std::string(v) == "0");
}

bool g_brief = false;

// In brief mode long texts (pictures and templates in Base64) are shortened for reading;
// a text that is itself a JSON object is shortened member by member, so the nested
// results stay readable.
std::string shortenText(const std::string& t, int depth = 0);

Json::Value shorten(const Json::Value& v, int depth = 0) {
  return sentrova::host::MapStrings(v, [depth](const std::string& t) { return Json::Value(shortenText(t, depth)); });
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder wb;
  wb["indentation"] = "";
  wb["emitUTF8"] = true;
  return Json::writeString(wb, v);
}

std::string shortenText(const std::string& t, int depth) {
  if (t.size() <= 300) return t;
  Json::Value v;
  if (depth < 4 && t.size() > 2 && t[0] == '{' && sentrova::ParseJson(t, v) && v.isObject())
    return compact(shorten(v, depth + 1));
  size_t cut = 24;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return t.substr(0, cut) + "...(" + std::to_string(t.size()) + " bytes)";
}

// The protocol stream: the standard output the host was started with. The process's own
// standard output is pointed at standard error, so that nothing else reaches the stream.
std::FILE* g_out = stdout;
bool g_readable = false;
std::string g_pictures;  // folder for the pictures; empty: not saved
int g_messageNo = 0;

void emit(const Json::Value& v) {
  const std::string line = compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), g_out);
  std::fflush(g_out);
}

void savePictures(const Json::Value& decoded, const std::string& source) {
  const std::vector<sentrova::host::Picture> pictures = sentrova::host::FindPictures(decoded);
  if (pictures.empty()) return;
  // Face and finger pictures are personal data: the folder, when the host makes it, is the
  // user's alone (0700), and every picture is 0600 whatever the umask.
  std::error_code ec;
  if (std::filesystem::create_directories(g_pictures, ec))
    std::filesystem::permissions(g_pictures, std::filesystem::perms::owner_all, ec);
  Json::Value v;
  v["saved"] = Json::Value(Json::arrayValue);
  char number[16];
  std::snprintf(number, sizeof number, "%04d", g_messageNo);
  for (const auto& p : pictures) {
    // The message's own wrapper member says nothing the source does not.
    std::string path = p.path;
    for (const char* wrapper : {"param-", "callbackfunction-json-", "result-"})
      if (path.rfind(wrapper, 0) == 0) path = path.substr(std::strlen(wrapper));
    const std::string file = g_pictures + "/" + number + "-" + source + "-" + path + "." + p.extension;
    bool written = false;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      written = ::fchmod(fd, 0600) == 0;
      size_t done = 0;
      while (written && done < p.bytes.size()) {
        const ssize_t n = ::write(fd, p.bytes.data() + done, p.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          written = false;
        else
          done += static_cast<size_t>(n);
      }
      written = ::close(fd) == 0 && written;
    }
    if (written) {
      v["saved"].append(file);
    } else {
      Json::Value e;
      e["error"] = "cannot write " + file;
      emit(e);
    }
  }
  if (!v["saved"].empty()) emit(v);
}

// Prints one message; `source` names it in the files of its pictures.
void print(const Json::Value& value, const std::string& source = std::string()) {
  ++g_messageNo;
  const bool decode = g_readable || !g_pictures.empty();
  const Json::Value decoded = decode ? sentrova::host::Decoded(value) : Json::Value();
  const Json::Value& shown = g_readable ? decoded : value;
  emit(g_brief ? shorten(shown) : shown);
  if (!g_pictures.empty() && !source.empty()) savePictures(decoded, source);
}

void onEvent(void* user, int32_t dispid, const char* name, const char* param) {
  NoteMessage(*static_cast<Page*>(user), name, param);
  Json::Value v;
  v["event"] = name;
  v["dispid"] = dispid;
  v["param"] = param;
  print(v, name);
}

int32_t scriptLookup(void* user, const char* name) {
  auto* page = static_cast<Page*>(user);
  return page->hasScript && std::string(name) == "callbackfunction" ? 1 : -1;
}

void scriptInvoke(void* user, int32_t, int32_t code, const char* text) {
  if (code >= 0 && code <= 3) NoteMessage(*static_cast<Page*>(user), kEventOfCode[code], text);
  if (code >= 10 && code <= 13) NoteMessage(*static_cast<Page*>(user), kEventOfRecogCode[code - 10], text);
  Json::Value v;
  v["callbackfunction"]["code"] = code;
  v["callbackfunction"]["json"] = text;
  print(v, "callbackfunction" + std::to_string(code));
}

void aboutBox(void*, const char* text) {
  Json::Value v;
  v["about"] = text;
  print(v);
}

void connect(SentrovaControl* ctrl, Page& page) {
  SentrovaHost host{};
  host.user = &page;
  host.on_event = onEvent;
  host.script_lookup = page.hasBrowser ? scriptLookup : nullptr;
  host.script_invoke = scriptInvoke;
  host.about_box = aboutBox;
  Sentrova_SetHost(ctrl, &host);
}

void pump(SentrovaControl* ctrl, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    Sentrova_PumpMessages(ctrl, 20);
  } while (std::chrono::steady_clock::now() < until);
}

// Plays a folder of images on the virtual camera (replacing the one played before).
bool playFolder(const std::string& folder, std::string& error) {
  namespace vc = lenslink::virtualcam;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string ext = e.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".pgm" || ext == ".bmp") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  vc::CameraConfig spec;
  spec.friendlyName = "Virtual front camera";
  spec.vid = 0x0c45;
  spec.pid = 0x64ab;
  spec.extensionUnit = vc::ExtensionUnit::Visible;
  spec.pacing = vc::Pacing::RealTime;
  for (const auto& f : files) {
    cv::Mat img = cv::imread(f.string(), cv::IMREAD_COLOR);
    if (img.empty()) continue;
    if (img.cols != 640 || img.rows != 480) {
      // Scale to the frame width and cut (or pad) to the frame height around the middle.
      cv::Mat scaled;
      cv::resize(img, scaled, cv::Size(640, std::max(1, img.rows * 640 / img.cols)));
      cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
      int h = std::min(480, scaled.rows);
      scaled(cv::Rect(0, (scaled.rows - h) / 2, 640, h)).copyTo(frame(cv::Rect(0, (480 - h) / 2, 640, h)));
      img = frame;
    }
    vc::Frame fr;
    fr.width = 640;
    fr.height = 480;
    fr.bgr.assign(img.data, img.data + img.total() * 3);
    spec.frames.push_back(std::move(fr));
  }
  if (spec.frames.empty()) {
    error = "no images in " + folder;
    return false;
  }
  vc::removeAllCameras();
  vc::declareCamera(spec);
  return true;
}

void call(SentrovaControl* ctrl, const Json::Value& req) {
  Json::Value out;
  const std::string name = req["call"].asString();
  out["call"] = name;
  int32_t dispid = Sentrova_GetIDsOfNames(name.c_str());
  if (dispid == -1) {
    out["error"] = "unknown method";
    print(out);
    return;
  }
  std::vector<std::string> texts;
  std::vector<SentrovaVariant> args;
  const Json::Value& a = req["args"];  // checked: absent or an array of numbers, texts and nulls
  texts.reserve(a.size());
  for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
    SentrovaVariant v{};
    if (a[i].isInt()) {
      v.type = SENTROVA_VT_I4;
      v.i4 = a[i].asInt();
    } else if (a[i].isNumeric()) {
      v.type = SENTROVA_VT_R4;
      v.r4 = a[i].asFloat();
    } else if (a[i].isString()) {
      std::string t = a[i].asString();
      if (t.size() > 1 && t[0] == '$' && g_page && g_page->kept.count(t.substr(1))) t = g_page->kept[t.substr(1)];
      texts.push_back(t);
      v.type = SENTROVA_VT_BSTR;
      v.bstr = texts.back().c_str();
    }
    args.push_back(v);
  }
  SentrovaVariant result{};
  int32_t argError = -1;
  int32_t hr = Sentrova_Invoke(ctrl, dispid, args.data(), static_cast<int32_t>(args.size()), &result, &argError);
  if (hr != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    out["error"] = buf;
    if (argError >= 0) out["argument"] = argError;
  } else if (result.type == SENTROVA_VT_I4) {
    out["result"] = result.i4;
    const std::string stop = StopEventOf(name);
    if (!stop.empty() && g_page) {
      if (result.i4 == 0) {
        ++g_page->pending[stop];
        g_page->refused.erase(stop);
      } else {
        g_page->refused[stop] = name + " answered " + std::to_string(result.i4);
      }
    }
  } else if (result.type == SENTROVA_VT_BSTR) {
    out["result"] = result.bstr ? result.bstr : "";
    Sentrova_FreeString(result.bstr);
  } else {
    out["result"] = Json::Value();
  }
  print(out, name);
}

}  // namespace

namespace {

void errorLine(int lineNo, const std::string& what) {
  Json::Value v;
  v["error"] = "line " + std::to_string(lineNo) + ": " + what;
  print(v);
}

// Carries out one request whose members have been checked.
void handle(SentrovaControl* ctrl, Page& page, const Json::Value& req, int lineNo) {
  if (req.isMember("call")) {
    call(ctrl, req);
  } else if (req.isMember("pump")) {
    pump(ctrl, req["pump"].asInt());
  } else if (req.isMember("power")) {
    Json::Value v;
    v["power"] = req["power"];
    v["result"] = static_cast<Json::Int64>(Sentrova_PowerBroadcast(ctrl, req["power"].asInt()));
    print(v);
  } else if (req.isMember("safety")) {
    Json::Value v;
    v["safety"] = req["safety"];
    uint32_t supported = 0, enabled = 0;
    std::string iid = req["safety"].asString();
    if (req.isMember("mask")) {
      v["set"] = Sentrova_SetInterfaceSafetyOptions(ctrl, iid.c_str(), req["mask"].asUInt(), req["enabled"].asUInt());
    } else {
      v["get"] = Sentrova_GetInterfaceSafetyOptions(ctrl, iid.c_str(), &supported, &enabled);
      v["supported"] = supported;
      v["enabled"] = enabled;
    }
    print(v);
  } else if (req.isMember("script")) {
    page.hasScript = req["script"].asBool();
    connect(ctrl, page);
  } else if (req.isMember("browser")) {
    page.hasBrowser = req["browser"].asBool();
    connect(ctrl, page);
  } else if (req.isMember("comment")) {
    print(req);
  } else if (req.isMember("camera")) {
    std::string error;
    Json::Value v;
    v["camera"] = req["camera"];
    if (!playFolder(req["camera"].asString(), error)) v["error"] = error;
    print(v);
  } else if (req.isMember("wait")) {
    const std::string name = req["wait"].asString();
    page.last.erase(name);
    auto refused = page.refused.find(name);
    if (refused != page.refused.end() && page.pending[name] == 0) {
      // Nothing that could end in this event runs: its request was refused.
      Json::Value v;
      v["wait"] = name;
      v["note"] = "not waiting: " + refused->second + ", so no " + name + " will come";
      print(v);
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.get("timeout", 60000).asInt());
    while (!page.last.count(name) && std::chrono::steady_clock::now() < until) Sentrova_PumpMessages(ctrl, 20);
    if (!page.last.count(name)) {
      Json::Value v;
      v["error"] = "no " + name + " in time";
      print(v);
    }
  } else if (req.isMember("keep")) {
    Json::Value msg;
    const std::string& text = page.last[req["from"].asString()];
    std::string kept;
    if (sentrova::ParseJson(text, msg) && msg.isObject()) {
      const Json::Value& member = msg[req["member"].asString()];
      if (member.isString()) kept = member.asString();
    }
    Json::Value inner;
    if (req.isMember("only") && sentrova::ParseJson(kept, inner) && inner.isObject()) {
      Json::Value part(Json::objectValue);
      for (const auto& name : req["only"])
        if (inner.isMember(name.asString())) part[name.asString()] = inner[name.asString()];
      kept = compact(part);
    }
    page.kept[req["keep"].asString()] = kept;
    Json::Value v;
    v["keep"] = req["keep"];
    v["length"] = static_cast<Json::UInt>(page.kept[req["keep"].asString()].size());
    print(v);
  } else {
    errorLine(lineNo, "unknown request");
  }
}

const char kUsage[] = "usage: sentrova-host [--brief] [--readable] [--pictures <folder>] [script.jsonl | -]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

const char kHelp[] =
    "Stands in for the page: creates the control, reads one JSON request per line from the script\n"
    "(or standard input) and prints every method result, event and callbackfunction call as one\n"
    "JSON line on standard output, texts in UTF-8; diagnostics and the matching engine's score\n"
    "printout go to standard error. control/host_main.cpp lists the requests; the README gives an\n"
    "example.\n"
    "  --brief      shortens long texts (pictures and templates in Base64)\n"
    "  --readable   prints the JSON texts inside a message as JSON values\n"
    "  --pictures   saves the pictures each message carries into the folder\n";

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<std::ifstream> file;
  std::istream* in = &std::cin;
  int arg = 1;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage << kHelp;
      return 0;
    }
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
    const std::string opt = argv[arg];
    if (opt == "--brief") {
      g_brief = true;
    } else if (opt == "--readable") {
      g_readable = true;
    } else if (opt == "--pictures" && arg + 1 < argc) {
      g_pictures = argv[++arg];
    } else {
      std::cerr << "sentrova-host: unknown option " << opt << "\n";
      return usage();
    }
  }
  if (arg + 1 < argc) return usage();
  if (arg < argc && std::string(argv[arg]) != "-") {
    file = std::make_unique<std::ifstream>(argv[arg]);
    if (!*file) {
      std::cerr << "sentrova-host: cannot read " << argv[arg] << "\n";
      return 2;
    }
    in = file.get();
  }
  // The JSON lines keep the standard output the host was given; whatever else writes to
  // standard output from here on lands on standard error.
  std::fflush(stdout);
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* out = protocol >= 0 ? ::fdopen(protocol, "w") : nullptr;
  if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "sentrova-host: cannot set up the output stream\n";
    return 1;
  }
  g_out = out;
  Page page;
  g_page = &page;
  lenslink::virtualcam::setHardwareCamerasEnabled(platform_setting_v4l2());
  SentrovaControl* ctrl = Sentrova_CreateControl();
  if (!ctrl || Sentrova_CreateWindow(ctrl) != 0) {
    std::cerr << "sentrova-host: the control could not be created\n";
    return 1;
  }
  connect(ctrl, page);
  std::string line;
  int lineNo = 0;
  while (std::getline(*in, line)) {
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
    Json::Value req;
    std::string problem;
    if (!sentrova::host::ParseRequest(line, req, problem) || !(problem = sentrova::host::CheckRequest(req)).empty()) {
      errorLine(lineNo, problem);
      continue;
    }
    try {
      handle(ctrl, page, req, lineNo);
    } catch (const std::exception& e) {
      errorLine(lineNo, e.what());
    }
  }
  pump(ctrl, 0);
  Sentrova_DestroyControl(ctrl);
  std::fclose(g_out);
  return 0;
}
