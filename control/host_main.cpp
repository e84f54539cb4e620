// sentrova-host: a command-line stand-in for the page. It creates the control, reads one
// request per line (JSON) from a file or standard input, and prints every method result,
// event and "callbackfunction" call as one JSON line, texts in UTF-8.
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
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Sentrova.h"

namespace {

struct Page {
  bool hasScript = true;
  bool hasBrowser = true;
};

void print(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  std::cout << Json::writeString(b, v) << std::endl;
}

void onEvent(void*, int32_t dispid, const char* name, const char* param) {
  Json::Value v;
  v["event"] = name;
  v["dispid"] = dispid;
  v["param"] = param;
  print(v);
}

int32_t scriptLookup(void* user, const char* name) {
  auto* page = static_cast<Page*>(user);
  return page->hasScript && std::string(name) == "callbackfunction" ? 1 : -1;
}

void scriptInvoke(void*, int32_t, int32_t code, const char* text) {
  Json::Value v;
  v["callbackfunction"]["code"] = code;
  v["callbackfunction"]["json"] = text;
  print(v);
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
  const Json::Value& a = req["args"];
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
      texts.push_back(a[i].asString());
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
  } else if (result.type == SENTROVA_VT_BSTR) {
    out["result"] = result.bstr ? result.bstr : "";
    Sentrova_FreeString(const_cast<char*>(result.bstr));
  } else {
    out["result"] = Json::Value();
  }
  print(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<std::ifstream> file;
  std::istream* in = &std::cin;
  if (argc > 1 && std::string(argv[1]) != "-") {
    file = std::make_unique<std::ifstream>(argv[1]);
    if (!*file) {
      std::cerr << "sentrova-host: cannot read " << argv[1] << "\n";
      return 2;
    }
    in = file.get();
  }
  Page page;
  SentrovaControl* ctrl = Sentrova_CreateControl();
  if (!ctrl || Sentrova_CreateWindow(ctrl) != 0) {
    std::cerr << "sentrova-host: the control could not be created\n";
    return 1;
  }
  connect(ctrl, page);
  std::string line;
  Json::CharReaderBuilder rb;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  int lineNo = 0;
  while (std::getline(*in, line)) {
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
    Json::Value req;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &req, &errors) || !req.isObject()) {
      Json::Value v;
      v["error"] = "line " + std::to_string(lineNo) + " is not a JSON object";
      print(v);
      continue;
    }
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
    } else {
      Json::Value v;
      v["error"] = "line " + std::to_string(lineNo) + ": unknown request";
      print(v);
    }
  }
  pump(ctrl, 0);
  Sentrova_DestroyControl(ctrl);
  return 0;
}
