#include "vein/finger_recog.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "SentrovaCtrl.h"
#include "base64.h"
#include "json_text.h"
#include "log.h"
#include "messages.h"
#include "platform/clock.h"
#include "vein/vein_messages.h"
#include "vein/vein_texts.h"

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
std::string RepairEntry(int i) {
  return i == 0 ? std::string("\"0\":\"") : "\",\"" + std::to_string(i) + "\":\"";
}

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
    case ModelError::None: return "none";
    case ModelError::Empty: return "empty";
    case ModelError::NotJson: return "not JSON";
    case ModelError::NoFeature: return "no feature";
    case ModelError::BadMember: return "bad member";
    case ModelError::NoTemplates: return "no templates";
    case ModelError::BadBase64: return "bad Base64";
    case ModelError::BadTemplateSet: return "bad template set";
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

namespace {

uint8_t* HeapCopy(const std::vector<uint8_t>& v) {
  if (v.empty()) return nullptr;
  // The C heap, as the library's release function frees these buffers.
  auto* p = static_cast<uint8_t*>(std::malloc(v.size()));
  if (p) std::memcpy(p, v.data(), v.size());
  return p;
}

}  // namespace

FingerRecog::FingerRecog(CSentrovaCtrl* owner) : m_pCtrl(owner) { LogText("FingerModel begin!"); }

FingerRecog::~FingerRecog() {
  m_gate.requestStop();
  m_worker.join();
  ReleaseBuffers();
}

void FingerRecog::ReleaseBuffers() {
  if (m_pTemplateSet || m_pImageSet) {
    std::lock_guard<std::mutex> lib(vein::LibraryMutex());
    KVL_ReleaseStruct(m_pTemplateSet, m_pImageSet);
  }
  m_pTemplateSet = nullptr;
  m_pImageSet = nullptr;
  m_nTemplateLen = 0;
  m_nImageLen = 0;
}

bool FingerRecog::getFingerFeatures(const std::string& model) {
  LogLine("getFingerFeatures model length = %zu", model.size());
  vein::StoredModel decoded;
  vein::ModelError e;
  {
    // KVL_CheckStruct is one of the library's operations.
    std::lock_guard<std::mutex> lib(vein::LibraryMutex());
    e = vein::DecodeStoredModel(model, decoded);
  }
  if (e != vein::ModelError::None) {
    LogLine("Finger Model refused: %s", vein::ModelErrorName(e));
    return false;
  }
  uint8_t* templates = HeapCopy(decoded.templates);
  uint8_t* images = HeapCopy(decoded.images);
  if (templates == nullptr || (!decoded.images.empty() && images == nullptr)) {
    std::free(templates);
    std::free(images);
    LogText("getFingerFeatures out of memory!");
    return false;
  }
  ReleaseBuffers();
  LogText("KVL_SetStruct begin!");
  m_pTemplateSet = templates;
  m_pImageSet = images;
  m_nTemplateLen = static_cast<int32_t>(decoded.templates.size());
  m_nImageLen = static_cast<int32_t>(decoded.images.size());
  LogLine("feature = %d", m_nTemplateLen);
  if (m_pImageSet) LogLine("images = %d", m_nImageLen);
  LogText("finger Model reader.parse OK!");
  return true;
}

int32_t FingerRecog::startFaceBusiness(const std::string& request) {
  // An old worker still ending after a stop uses the buffers: wait for it first.
  m_worker.join();
  vein::RecogRequest req;
  if (!vein::ParseRecogRequest(request, req)) {
    LogText("Finger Model reader.parse fail 1!");
    return kBadRequest;
  }
  m_userName = req.userName;
  m_userId = req.userId;
  m_bUnexpected = false;
  if (!getFingerFeatures(req.features)) return kBadRequest;
  m_info = T_INFO{};
  if (!kvlLib_GetInfo(&m_info)) {
    LogText("kvlLib_GetInfo fail!");
    return kNoReader;
  }
  m_gate.setExitFlag(false);
  m_nFingerIndex = 0;
  m_nCurFinger = -1;
  const int32_t order[4] = {2, 3, 5, 6};
  std::memcpy(m_fingerOrder, order, sizeof order);
  m_window = m_pCtrl ? m_pCtrl->Window() : 0;
  if (!m_worker.start([this] { FingerRecogThread(); })) {
    LogText("FingerRecog thread fail!");
    m_gate.setExitFlag(true);
    return kNoThread;
  }
  return kStarted;
}

void FingerRecog::Post(int32_t kind, std::string text) {
  if (m_window == 0) return;
  platform::postMessage(m_window, WM_RECOG_NOTIFY, static_cast<uint64_t>(kind), 0,
                        std::make_unique<std::string>(std::move(text)));
}

void FingerRecog::PostStateChange(const std::string& text) { Post(NOTIFY_STATE_CHANGE, text); }

void FingerRecog::FinishWorkflow(const std::string* text) {
  if (text) {
    LogText(*text);
    Post(NOTIFY_STOP, *text);
    return;
  }
  std::string result = vein::RecogResultText(m_authRecord, sizeof m_authRecord, m_pTemplateSet,
                                             static_cast<size_t>(m_nTemplateLen), m_nMatchResult);
  // Only the outcome and the length: the text carries the template set and a picture.
  LogLine("FingerRecog result: match = %d, update = %d, length = %zu", m_nMatchResult,
          vein::UpdateFlagFor(m_nMatchResult), result.size());
  Post(NOTIFY_STOP, std::move(result));
}

void FingerRecog::FingerRecogThread() {
  int64_t restart = platform::nowMillis();
  int32_t last = -1;
  Post(NOTIFY_START, vein::FixedMessage(0, kVeinRecogStart.gbk));
  bool posted = false;
  if (!m_gate.exitFlag()) {
    for (;;) {
      const int32_t r = VerifyOneFinger();
      last = r;
      if (m_gate.exitFlag()) {
        std::string stop = vein::FixedMessage(-3, kVeinRecogStopped.gbk);
        FinishWorkflow(&stop);
        posted = true;
        break;
      }
      if (r == vein::kStepDone) {
        Post(NOTIFY_STEP, vein::RecogStepMessage());
        break;
      }
      std::string change = vein::StateChangeFor(r);
      if (!change.empty()) PostStateChange(change);
      else m_bUnexpected = true;
      std::string stop = vein::RecogStopFor(r);
      if (!stop.empty()) {
        if (m_bUnexpected) LogLine("FingerRecog step result = %d", r);
        FinishWorkflow(&stop);
        posted = true;
        break;
      }
      m_bUnexpected = false;
      if (r == -10) {
        PostStateChange(vein::AlreadyEnrolledTimeout());
      } else {
        const int64_t now = platform::nowMillis();
        if (now - restart > vein::kRestartAfterMs) {
          m_nCurFinger = -1;
          restart = now;
        }
      }
      if (m_gate.exitFlag()) break;
    }
  }
  if (!posted) {
    if (m_gate.exitFlag()) {
      std::string stop = vein::FixedMessage(-3, kVeinRecogStopped.gbk);
      FinishWorkflow(&stop);
    } else if (last == vein::kStepDone) {
      FinishWorkflow(nullptr);
    }
  }
  m_gate.setExitFlag(true);
}

int32_t FingerRecog::VerifyOneFinger() {
  if (m_nCurFinger != m_fingerOrder[m_nFingerIndex]) {
    if (m_nFingerIndex >= m_nFingersToVerify) return vein::kStepDone;
    m_gate.clearAnswer();
    PostStateChange(vein::RecogPrompt());
    int32_t answer = 0;
    switch (m_gate.waitForAnswer(vein::kAnswerTimeoutMs, &answer)) {
      case vein::AnswerGate::Wait::Stopped: return vein::kStepStopped;
      case vein::AnswerGate::Wait::TimedOut:
        LogText("finger waiting overtime!");
        return vein::kStepFirstTimeout;
      case vein::AnswerGate::Wait::Answered: break;
    }
    if (answer == -1) {
      ++m_nFingerIndex;
      return vein::kStepDeclined;
    }
  }
  LogText("EncryptImg before!");
  m_nCurFinger = m_fingerOrder[m_nFingerIndex];
  std::memset(m_authRecord, 0, sizeof m_authRecord);
  int32_t reserved[8] = {};
  bool flags[8] = {true, true, true, true, true, true, true, true};
  m_nMatchResult = 0;
  LogText("before KVL_Authentication!");
  int32_t r = 0;
  {
    std::lock_guard<std::mutex> lib(vein::LibraryMutex());
    r = KVL_Authentication(&m_nMatchResult, m_authRecord, reserved, m_pTemplateSet, 0, true, flags, m_info);
  }
  LogText("after KVL_Authentication!");
  if (r != 0) {
    LogLine("EncryptImg end! resultflag = %d", r);
    return r;
  }
  return (m_nMatchResult == 1 || m_nMatchResult == 2) ? vein::kStepDone : vein::kStepNoMatch;
}

}  // namespace sentrova
