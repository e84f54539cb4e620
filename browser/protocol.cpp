#include "protocol.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace sentrova::browser {

namespace {

constexpr int64_t kMaxId = int64_t{1} << 53;  // what a page's number holds exactly

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = false;  // everything outside ASCII as \u escapes
  return Json::writeString(b, v);
}

Json::Value Text(const char* s) { return Json::Value(ValidUtf8(s ? std::string(s) : std::string())); }

// One argument as ["I4", n] | ["R4", x] | ["BSTR", s] | ["EMPTY"]; false with a reason.
bool ReadArgument(const Json::Value& a, Argument& out, std::string& why) {
  if (!a.isArray() || a.empty() || a.size() > 2 || !a[0].isString()) {
    why = "an argument is not [type, value]";
    return false;
  }
  const std::string type = a[0].asString();
  if (type == "EMPTY") {
    if (a.size() != 1) {
      why = "an EMPTY argument has a value";
      return false;
    }
    out.type = SENTROVA_VT_EMPTY;
    return true;
  }
  if (a.size() != 2) {
    why = "an argument has no value";
    return false;
  }
  const Json::Value& v = a[1];
  if (type == "I4") {
    if (!v.isInt()) {
      why = "an I4 argument is not a 32-bit integer";
      return false;
    }
    out.type = SENTROVA_VT_I4;
    out.i4 = v.asInt();
    return true;
  }
  if (type == "R4") {
    double d;
    if (v.isNumeric()) {
      d = v.asDouble();
    } else if (v.isString() && v.asString() == "NaN") {
      d = std::numeric_limits<double>::quiet_NaN();
    } else if (v.isString() && v.asString() == "Infinity") {
      d = std::numeric_limits<double>::infinity();
    } else if (v.isString() && v.asString() == "-Infinity") {
      d = -std::numeric_limits<double>::infinity();
    } else {
      why = "an R4 argument is not a number";
      return false;
    }
    out.type = SENTROVA_VT_R4;
    // Beyond the float range the single-precision value is an infinity, as the page's
    // number narrowed by the dispatch call would be.
    const double kMax = std::numeric_limits<float>::max();
    out.r4 = std::isnan(d) ? std::numeric_limits<float>::quiet_NaN()
             : d > kMax    ? std::numeric_limits<float>::infinity()
             : d < -kMax   ? -std::numeric_limits<float>::infinity()
                           : static_cast<float>(d);
    return true;
  }
  if (type == "BSTR") {
    if (!v.isString()) {
      why = "a BSTR argument is not a text";
      return false;
    }
    out.type = SENTROVA_VT_BSTR;
    out.bstr = v.asString();
    if (out.bstr.size() > kMaxTextBytes) {
      why = "a text argument is longer than 4 MiB";
      return false;
    }
    return true;
  }
  why = "unknown argument type";
  return false;
}

}  // namespace

std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if (ok) {
      const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool ParseCall(const std::string& message, CallRequest& call, std::string& errorReply) {
  call = CallRequest();
  if (message.size() > kMaxMessageBytes) {
    errorReply = MalformedReply(-1, "the message is longer than the host takes");
    return false;
  }
  Json::CharReaderBuilder rb;
  rb["collectComments"] = false;
  rb["allowSpecialFloats"] = false;
  rb["rejectDupKeys"] = true;
  rb["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(message.data(), message.data() + message.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !root.isObject()) {
    errorReply = MalformedReply(-1, "the message is not a JSON object");
    return false;
  }
  const Json::Value& id = root["id"];
  if (!id.isIntegral() || id.asLargestInt() < 0 || id.asLargestInt() > kMaxId) {
    errorReply = MalformedReply(-1, "the request has no id (an integer from 0 to 2^53)");
    return false;
  }
  call.id = id.asLargestInt();
  const Json::Value& name = root["call"];
  if (!name.isString() || name.asString().empty() || name.asString().size() > kMaxNameBytes) {
    errorReply = MalformedReply(call.id, "the request names no method");
    return false;
  }
  call.method = name.asString();
  const Json::Value& args = root.isMember("args") ? root["args"] : Json::Value(Json::arrayValue);
  if (!args.isArray() || args.size() > kMaxArguments) {
    errorReply = MalformedReply(call.id, "the arguments are not a list of at most 16");
    return false;
  }
  call.args.resize(args.size());
  for (Json::ArrayIndex i = 0; i < args.size(); ++i) {
    std::string why;
    if (!ReadArgument(args[i], call.args[i], why)) {
      errorReply = MalformedReply(call.id, "argument " + std::to_string(i) + ": " + why);
      return false;
    }
  }
  return true;
}

std::string InvokeCall(SentrovaControl* control, const CallRequest& call) {
  Json::Value out(Json::objectValue);
  out["id"] = static_cast<Json::Int64>(call.id);
  // An unknown name is the dispatch interface's own answer to GetIDsOfNames.
  const int32_t dispid = Sentrova_GetIDsOfNames(call.method.c_str());
  int32_t hr = static_cast<int32_t>(0x80020006u);  // DISP_E_UNKNOWNNAME
  int32_t argError = -1;
  SentrovaVariant result{};
  if (dispid != -1) {
    std::vector<SentrovaVariant> args(call.args.size());
    for (size_t i = 0; i < call.args.size(); ++i) {
      args[i].type = call.args[i].type;
      args[i].i4 = call.args[i].i4;
      args[i].r4 = call.args[i].r4;
      args[i].bstr = call.args[i].type == SENTROVA_VT_BSTR ? call.args[i].bstr.c_str() : nullptr;
    }
    hr = Sentrova_Invoke(control, dispid, args.data(), static_cast<int32_t>(args.size()), &result, &argError);
  }
  if (hr != 0) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%08X", static_cast<unsigned>(hr));
    out["error"]["code"] = static_cast<Json::UInt>(static_cast<uint32_t>(hr));
    out["error"]["name"] = name;
    out["error"]["argument"] = argError;
    return Write(out);
  }
  if (result.type == SENTROVA_VT_I4) {
    out["result"] = result.i4;
  } else if (result.type == SENTROVA_VT_R4) {
    out["result"] = std::isfinite(result.r4) ? Json::Value(static_cast<double>(result.r4)) : Json::Value();
  } else if (result.type == SENTROVA_VT_BSTR) {
    out["result"] = Text(result.bstr);
    Sentrova_FreeString(const_cast<char*>(result.bstr));
  } else {
    out["result"] = Json::Value();
  }
  return Write(out);
}

std::string ReadyMessage(int windowWidth, int windowHeight) {
  Json::Value v;
  v["ready"]["version"] = 1;
  v["ready"]["window"]["width"] = windowWidth;
  v["ready"]["window"]["height"] = windowHeight;
  return Write(v);
}

std::string EventMessage(int32_t dispid, const char* name, const char* param) {
  Json::Value v;
  v["event"] = Text(name);
  v["dispid"] = dispid;
  v["param"] = Text(param);
  return Write(v);
}

std::string CallbackMessage(int32_t code, const char* text) {
  Json::Value v;
  v["callback"]["code"] = code;
  v["callback"]["json"] = Text(text);
  return Write(v);
}

std::string AboutMessage(const char* text) {
  Json::Value v;
  v["about"] = Text(text);
  return Write(v);
}

std::string MalformedReply(int64_t id, const std::string& message) {
  Json::Value v;
  v["id"] = id >= 0 ? Json::Value(static_cast<Json::Int64>(id)) : Json::Value();
  v["error"]["code"] = "malformed";
  v["error"]["message"] = ValidUtf8(message);
  return Write(v);
}

std::vector<uint8_t> FrameMessage(uint32_t number, int width, int height, const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out(kFrameHeaderBytes + jpeg.size());
  out[0] = 'S';
  out[1] = 'V';
  out[2] = 'F';
  out[3] = '1';
  for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<uint8_t>(number >> (8 * k));
  out[8] = static_cast<uint8_t>(width & 0xFF);
  out[9] = static_cast<uint8_t>((width >> 8) & 0xFF);
  out[10] = static_cast<uint8_t>(height & 0xFF);
  out[11] = static_cast<uint8_t>((height >> 8) & 0xFF);
  std::copy(jpeg.begin(), jpeg.end(), out.begin() + kFrameHeaderBytes);
  return out;
}

}  // namespace sentrova::browser
