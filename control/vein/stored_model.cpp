#include "vein/stored_model.h"

#include <json/json.h>

#include <cstring>

#include "base64.h"
#include "json_text.h"

namespace sentrova {
namespace vein {

namespace {

bool ReadText(const Json::Value& root, const char* name, std::string& out) {
  out.clear();
  if (!root.isMember(name)) return true;
  const Json::Value& v = root[name];
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

// The search text of entry i of the repair, and the same text with every quote escaped.
std::string RepairEntry(int i) { return i == 0 ? std::string("\"0\":\"") : "\",\"" + std::to_string(i) + "\":\""; }

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Replaces the first occurrence of each entry in turn, stopping at the first one missing;
// returns the end of the last replacement (npos when none).
size_t RepairPass(std::string& text) {
  size_t lastEnd = std::string::npos;
  for (int i = 0; i < 10; ++i) {
    const std::string entry = RepairEntry(i);
    size_t pos = text.find(entry);
    if (pos == std::string::npos) break;
    const std::string rep = Escaped(entry);
    text.replace(pos, entry.size(), rep);
    lastEnd = pos + rep.size();
  }
  return lastEnd;
}

void ReplaceClosing(std::string& text, size_t from) {
  size_t pos = text.find("\"}", from);
  if (pos != std::string::npos) text.replace(pos, 2, "\\\"}");
}

// Member "0" of the object held as JSON text in root[name].
ModelError NestedBase64(const Json::Value& root, const char* name, std::string& out) {
  out.clear();
  const Json::Value& member = root[name];
  if (!member.isString()) return ModelError::BadMember;
  Json::Value inner;
  if (!ParseJson(member.asString(), inner)) return ModelError::NotJson;
  if (!inner.isObject()) return ModelError::BadMember;
  if (!inner.isMember("0")) return ModelError::None;
  if (!inner["0"].isString()) return ModelError::BadMember;
  out = inner["0"].asString();
  return ModelError::None;
}

bool DecodeBounded(const std::string& text, size_t maxBytes, std::vector<uint8_t>& out) {
  if (text.size() > Base64EncodedLength(maxBytes)) return false;
  return Base64DecodeStrict(text, out);
}

}  // namespace

bool ParseEnrolRequest(const std::string& text, EnrolRequest& out) {
  Json::Value root;
  if (!ParseJson(text, root) || !root.isObject()) return false;
  return ReadText(root, "userName", out.userName) && ReadText(root, "userId", out.userId);
}

bool ParseRecogRequest(const std::string& text, RecogRequest& out) {
  Json::Value root;
  if (!ParseJson(text, root) || !root.isObject()) return false;
  return ReadText(root, "userName", out.userName) && ReadText(root, "userId", out.userId) &&
         ReadText(root, "features", out.features);
}

std::string RepairUnescapedModel(std::string text) {
  if (text.find("\\\"") != std::string::npos) return text;
  RepairPass(text);
  ReplaceClosing(text, 0);
  size_t lastEnd = RepairPass(text);
  if (lastEnd != std::string::npos) ReplaceClosing(text, lastEnd);
  return text;
}

const char* ModelErrorName(ModelError e) {
  switch (e) {
    case ModelError::None:
      return "none";
    case ModelError::Empty:
      return "empty";
    case ModelError::NotJson:
      return "not JSON";
    case ModelError::NoFeature:
      return "no feature";
    case ModelError::BadMember:
      return "bad member";
    case ModelError::NoTemplates:
      return "no templates";
    case ModelError::BadBase64:
      return "bad Base64";
    case ModelError::BadTemplateSet:
      return "bad template set";
  }
  return "?";
}

ModelError DecodeStoredModel(const std::string& text, StoredModel& out) {
  out.templates.clear();
  out.images.clear();
  if (text.empty()) return ModelError::Empty;
  // Only a text that is not JSON as it came is repaired: the repair would break a valid one.
  Json::Value root;
  if (!ParseJson(text, root) && !ParseJson(RepairUnescapedModel(text), root)) return ModelError::NotJson;
  if (!root.isObject() || !root.isMember("feature")) return ModelError::NoFeature;
  std::string t;
  ModelError e = NestedBase64(root, "feature", t);
  if (e != ModelError::None) return e;
  if (t.empty()) return ModelError::NoTemplates;
  if (!DecodeBounded(t, kMaxTemplateSetSize, out.templates)) return ModelError::BadBase64;
  // The library trusts the headers it is given: the set must describe exactly its own size
  // and be a template set (version "V1.0", 736-byte entries).
  const std::vector<uint8_t>& s = out.templates;
  if (s.size() < KVL_SET_HEADER_SIZE + KVL_SET_TRAILER_SIZE ||
      KVL_CheckStruct(s.data(), static_cast<int32_t>(s.size())) != 0 ||
      std::memcmp(s.data() + KVL_OFF_VERSION, "V1.0", 4) != 0) {
    out.templates.clear();
    return ModelError::BadTemplateSet;
  }
  if (root.isMember("images")) {
    std::string i;
    e = NestedBase64(root, "images", i);
    if (e != ModelError::None) {
      out.templates.clear();
      return e;
    }
    if (!DecodeBounded(i, kMaxImageSetSize, out.images)) {
      out.templates.clear();
      return ModelError::BadBase64;
    }
  }
  return ModelError::None;
}

}  // namespace vein

}  // namespace sentrova
