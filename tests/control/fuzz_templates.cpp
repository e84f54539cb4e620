// The templates text a page hands to a verification: any text is refused or read within
// its buffers. When it is read, the templates kept are exactly those an independent
// decoding of the text gives (its own Base64 reader and record check, below).
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "face/face_business.h"
#include "stand_in_engine.h"

namespace {

using standin::kFeatLen;
using standin::kFloats;

// Base64 as the page writes it: groups of four from A-Z a-z 0-9 + /, "=" padding only in
// the last two places of the last group. False for anything else.
bool DecodeBase64(const std::string& t, std::vector<uint8_t>& out) {
  out.clear();
  if (t.size() % 4 != 0) return false;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t g = 0; g < t.size(); g += 4) {
    const bool last = g + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[g + k];
      if (c == '=') {
        if (!last || k < 2) return false;
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return false;  // data after padding
        v[k] = sextet(c);
        if (v[k] < 0) return false;
      }
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(bits));
  }
  return true;
}

// The records the text holds, read independently; false when it cannot be read this way.
bool ExpectedTemplates(const std::string& text, std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  Json::CharReaderBuilder b;
  b["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value root, inner;
  std::string errs;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs) || !root.isObject()) return false;
    const Json::Value& feature = root["feature"];
    if (!feature.isString()) return false;
    const std::string ft = feature.asString();
    if (!reader->parse(ft.data(), ft.data() + ft.size(), &inner, &errs) || !inner.isObject()) return false;
    if (!root["num"].isInt()) return false;
    const int num = root["num"].asInt();
    if (root.isMember("iscompress") && !root["iscompress"].isInt()) return false;
    const bool compressed = root.isMember("iscompress") && root["iscompress"].asInt() != 0;
    for (int i = 0; i < num; ++i) {
      const Json::Value& e = inner[std::to_string(i)];
      if (!e.isNull() && !e.isString()) return false;
      std::vector<uint8_t> bytes;
      if (e.isNull() || !DecodeBase64(e.asString(), bytes) || bytes.empty() || bytes.size() > 8u * kFeatLen) continue;
      std::vector<uint8_t> record;
      if (compressed) {
        record = bytes;
      } else {
        if (bytes.size() != 4u * kFloats) continue;
        record.assign(21, 0);
        const int32_t len = 16;
        std::memcpy(record.data() + 1, &len, 4);
        std::memcpy(record.data() + 5, bytes.data(), 16);
      }
      // A record: byte 0 zero, a little-endian length, that many bytes; it must fit an entry.
      if (record.size() < 5 || record[0] != 0) continue;
      int32_t len = 0;
      std::memcpy(&len, record.data() + 1, 4);
      if (len <= 0 || static_cast<size_t>(len) > record.size() - 5 || static_cast<size_t>(len) + 5 > 4u * kFeatLen)
        continue;
      out.emplace_back(record.begin(), record.begin() + len + 5);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  standin::Install();
  if (data == nullptr) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  sentrova::FaceRecog recog(60, 3, nullptr);
  const bool read = recog.getVISFeature(text);
  const auto& kept = recog.PageTemplates();
  for (const auto& t : kept)
    if (t.size() != 4u * kFeatLen || sentrova::RecordSize(t) == 0) std::abort();
  // A text that needed no repair of its quoting is read exactly as decoded independently.
  const bool plain = text.find("\\\"") != std::string::npos || text.find("\"0\":\"") == std::string::npos;
  std::vector<std::vector<uint8_t>> want;
  if (read && plain && ExpectedTemplates(text, want)) {
    if (want.size() != kept.size()) std::abort();
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::memcmp(kept[i].data(), want[i].data(), want[i].size()) != 0) std::abort();
      for (size_t k = want[i].size(); k < kept[i].size(); ++k)
        if (kept[i][k] != 0) std::abort();
    }
  }
  return 0;
}
