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
  // Freeing is pure container work: it never waits for the other workflow's capture.
  if (m_pTemplateSet || m_pImageSet) KVL_ReleaseStruct(m_pTemplateSet, m_pImageSet);
  m_pTemplateSet = nullptr;
  m_pImageSet = nullptr;
  m_nTemplateLen = 0;
  m_nImageLen = 0;
}

bool FingerRecog::getFingerFeatures(const std::string& model) {
  LogLine("getFingerFeatures model length = %zu", model.size());
  vein::StoredModel decoded;
  // The container check (KVL_CheckStruct) reads only the given bytes: it runs outside the
  // library lock, so a request never waits for a capture of the enrolment workflow.
  const vein::ModelError e = vein::DecodeStoredModel(model, decoded);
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
  // The stop message is the worker's last message: the workflow is free again before the
  // page can see it, so a request sent on its arrival is not refused as busy (a new
  // request still waits for this worker to end before it touches anything).
  if (kind == NOTIFY_STOP) m_gate.setExitFlag(true);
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
  bool posted = false;  // the stop message (or the result) has been posted
  try {
    int64_t restart = platform::nowMillis();
    int32_t last = -1;
    Post(NOTIFY_START, vein::FixedMessage(0, kVeinRecogStart.gbk));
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
        if (!change.empty())
          PostStateChange(change);
        else
          m_bUnexpected = true;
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
        posted = true;
      } else if (last == vein::kStepDone) {
        FinishWorkflow(nullptr);
        posted = true;
      }
    }
  } catch (...) {
    vein::EndAfterException("FingerRecog worker", posted,
                            [this] { Post(NOTIFY_STOP, vein::FixedMessage(-3, kVeinRecogStopped.gbk)); });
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
      case vein::AnswerGate::Wait::Stopped:
        return vein::kStepStopped;
      case vein::AnswerGate::Wait::TimedOut:
        LogText("finger waiting overtime!");
        return vein::kStepFirstTimeout;
      case vein::AnswerGate::Wait::Answered:
        break;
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
    r = vein::LibraryCalls().authenticate(&m_nMatchResult, m_authRecord, reserved, m_pTemplateSet, 0, true, flags,
                                          m_info);
  }
  LogText("after KVL_Authentication!");
  if (r != 0) {
    LogLine("EncryptImg end! resultflag = %d", r);
    return r;
  }
  return (m_nMatchResult == 1 || m_nMatchResult == 2) ? vein::kStepDone : vein::kStepNoMatch;
}

}  // namespace sentrova
