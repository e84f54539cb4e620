#include "host_io.h"

#include <cstring>

#include "base64.h"
#include "json_text.h"

namespace sentrova {
namespace host {

bool ParseRequest(const std::string& line, Json::Value& request, std::string& error) {
  if (!ParseJson(line, request) || !request.isObject()) {
    request = Json::Value();
    error = "not a JSON object (or nested too deep)";
    return false;
  }
  return true;
}

namespace {

bool isText(const Json::Value& v) { return v.isString(); }
bool isCount(const Json::Value& v) { return v.isInt() && v.asInt() >= 0; }

// One member's type: empty when it fits, else the complaint.
std::string need(const Json::Value& request, const char* name, bool (*fits)(const Json::Value&), const char* what,
                 bool optional = false) {
  if (!request.isMember(name)) return optional ? std::string() : std::string("\"") + name + "\" is missing";
  if (fits(request[name])) return std::string();
  return std::string("\"") + name + "\" must be " + what;
}

std::string checkCall(const Json::Value& r) {
  std::string e = need(r, "call", isText, "a method name (a text)");
  if (e.empty())
    e = need(
        r, "args", [](const Json::Value& v) { return v.isArray(); }, "an array", true);
  if (!e.empty()) return e;
  const Json::Value& args = r["args"];
  for (Json::ArrayIndex i = 0; i < args.size(); ++i) {
    const Json::Value& a = args[i];
    if (!(a.isNumeric() && !a.isBool()) && !a.isString() && !a.isNull())
      return "argument " + std::to_string(i) + " of \"args\" must be a number, a text or null";
  }
  return std::string();
}

std::string checkSafety(const Json::Value& r) {
  std::string e = need(r, "safety", isText, "an interface name (a text)");
  auto isMask = [](const Json::Value& v) { return v.isUInt(); };
  if (e.empty()) e = need(r, "mask", isMask, "a whole number, 0 or more", true);
  if (e.empty()) e = need(r, "enabled", isMask, "a whole number, 0 or more", true);
  return e;
}

std::string checkKeep(const Json::Value& r) {
  std::string e = need(r, "keep", isText, "a name (a text)");
  if (e.empty()) e = need(r, "from", isText, "an event name (a text)");
  if (e.empty()) e = need(r, "member", isText, "a member name (a text)");
  if (e.empty()) {
    e = need(
        r, "only",
        [](const Json::Value& v) {
          if (!v.isArray()) return false;
          for (const auto& name : v)
            if (!name.isString()) return false;
          return true;
        },
        "an array of member names", true);
  }
  return e;
}

}  // namespace

std::string CheckRequest(const Json::Value& r) {
  if (!r.isObject()) return "is not a JSON object";
  auto isBool = [](const Json::Value& v) { return v.isBool(); };
  if (r.isMember("call")) return checkCall(r);
  if (r.isMember("pump")) return need(r, "pump", isCount, "a whole number of milliseconds, 0 or more");
  if (r.isMember("power"))
    return need(
        r, "power", [](const Json::Value& v) { return v.isInt(); }, "a whole number");
  if (r.isMember("safety")) return checkSafety(r);
  if (r.isMember("script")) return need(r, "script", isBool, "true or false");
  if (r.isMember("browser")) return need(r, "browser", isBool, "true or false");
  if (r.isMember("comment")) return std::string();
  if (r.isMember("camera")) return need(r, "camera", isText, "a folder (a text)");
  if (r.isMember("wait")) {
    std::string e = need(r, "wait", isText, "an event name (a text)");
    if (e.empty()) e = need(r, "timeout", isCount, "a whole number of milliseconds, 0 or more", true);
    return e;
  }
  if (r.isMember("keep")) return checkKeep(r);
  return "unknown request";
}

Json::Value MapStrings(const Json::Value& v, const std::function<Json::Value(const std::string&)>& f) {
  if (v.isString()) return f(v.asString());
  if (v.isObject()) {
    Json::Value o(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it) o[it.name()] = MapStrings(*it, f);
    return o;
  }
  if (v.isArray()) {
    Json::Value a(Json::arrayValue);
    for (const auto& e : v) a.append(MapStrings(e, f));
    return a;
  }
  return v;
}

Json::Value Decoded(const Json::Value& v, int maxDepth) {
  return MapStrings(v, [maxDepth](const std::string& t) {
    const size_t first = t.find_first_not_of(" \t\r\n");
    Json::Value inner;
    if (maxDepth > 0 && first != std::string::npos && (t[first] == '{' || t[first] == '[') && ParseJson(t, inner) &&
        (inner.isObject() || inner.isArray()))
      return Decoded(inner, maxDepth - 1);
    return Json::Value(t);
  });
}

namespace {

const char* pictureKind(const std::vector<uint8_t>& b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpg";
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return "png";
  if (b.size() >= 14 && b[0] == 'B' && b[1] == 'M') return "bmp";
  return nullptr;
}

void collect(const Json::Value& v, const std::string& path, bool inImages, std::vector<Picture>& out) {
  if (v.isObject()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string name = it.name();
      if (name == "feature") continue;
      collect(*it, path.empty() ? name : path + "-" + name, inImages || name == "images", out);
    }
  } else if (v.isArray()) {
    for (Json::ArrayIndex i = 0; i < v.size(); ++i)
      collect(v[i], path + (path.empty() ? "" : "-") + std::to_string(i), inImages, out);
  } else if (v.isString()) {
    const std::string t = v.asString();
    // Short texts (codes, descriptions) are not pictures; a picture is at least a header.
    if (t.size() < 16) return;
    Picture p;
    if (!Base64DecodeStrict(t, p.bytes) || p.bytes.empty()) return;
    const char* kind = pictureKind(p.bytes);
    if (kind == nullptr && !inImages) return;
    p.path = path;
    p.extension = kind ? kind : "bin";
    out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<Picture> FindPictures(const Json::Value& decoded) {
  std::vector<Picture> out;
  collect(decoded, std::string(), false, out);
  return out;
}

}  // namespace host
}  // namespace sentrova
