#include "vein/finger_model.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "DigivasAlgorithms.h"
#include "SentrovaCtrl.h"
#include "json_text.h"
#include "log.h"
#include "messages.h"
#include "platform/clock.h"
#include "vein/stored_model.h"
#include "vein/vein_messages.h"
#include "vein/vein_texts.h"

namespace sentrova {

namespace {

constexpr int32_t kSamplesPerFinger = 2;
constexpr size_t kUserField = 50;  // the user id travels in a zero-filled 50-byte field

}  // namespace

FingerModel::FingerModel(CSentrovaCtrl* owner) : m_pCtrl(owner) { LogText("FingerModel begin!"); }

FingerModel::~FingerModel() {
  m_gate.requestStop();
  m_worker.join();
  ReleaseContainers();
}

void FingerModel::ReleaseContainers() {
  // Freeing is pure container work: it never waits for the other workflow's capture.
  if (m_pTemplateSet || m_pImageSet) KVL_ReleaseStruct(m_pTemplateSet, m_pImageSet);
  m_pTemplateSet = nullptr;
  m_pImageSet = nullptr;
  m_StructSize = 0;
  m_ImageSize = 0;
}

int32_t FingerModel::startFaceBusiness(const std::string& request) {
  // A worker that was told to stop may still be ending: its containers and members are not
  // touched before it has.
  m_worker.join();

  vein::EnrolRequest req;
  if (!vein::ParseEnrolRequest(request, req)) {
    LogText("Finger Model reader.parse fail!");
    return kBadRequest;
  }
  m_userName = req.userName;
  m_userId = req.userId;
  LogText("finger Model reader.parse OK!");

  m_info = T_INFO{};
  if (!kvlLib_GetInfo(&m_info)) {
    // Without the reader's answer the record holds no picture size or exposure range, and
    // every capture would fail: the request is refused.
    LogText("kvlLib_GetInfo fail!");
    return kNoReader;
  }

  ReleaseContainers();
  LogText("KVL_SetStruct begin!");
  const bool fingers[8] = {true, true, true, true, true, true, false, false};
  // Making the containers touches no shared library state: done outside the library lock,
  // so a request never waits for a capture of the verification workflow.
  const int32_t r =
      KVL_SetStruct(&m_pTemplateSet, &m_StructSize, &m_pImageSet, &m_ImageSize, fingers, kSamplesPerFinger);
  LogLine("m_StructSize = %d", m_StructSize);
  LogLine("m_ImageSize = %d", m_ImageSize);
  if (r != 0 || m_pTemplateSet == nullptr || m_pImageSet == nullptr) {
    LogLine("KVL_SetStruct fail = %d", r);
    ReleaseContainers();
    return kNoMemory;
  }

  m_gate.setExitFlag(false);
  m_nSecondFails = 0;
  m_nDeclineBalance = 0;
  m_nFingerIndex = 0;
  m_nCurFinger = -1;
  m_nSampleStep = 1;
  m_nNextSubstitute = 1;
  const int32_t order[4] = {2, 3, 5, 6};
  std::copy(order, order + 4, m_fingerOrder);
  m_window = m_pCtrl ? m_pCtrl->Window() : 0;
  if (!m_worker.start([this] { FingerModelThread(); })) {
    LogText("FingerModel thread fail!");
    m_gate.setExitFlag(true);  // the workflow stays free for the next request
    return kNoThread;
  }
  return kStarted;
}

void FingerModel::Post(int32_t kind, std::string text) {
  // The stop message is the worker's last message: the workflow is free again before the
  // page can see it, so a request sent on its arrival is not refused as busy (a new
  // request still waits for this worker to end before it touches anything).
  if (kind == NOTIFY_STOP) m_gate.setExitFlag(true);
  if (m_window == 0) return;
  platform::postMessage(m_window, WM_MODEL_NOTIFY, static_cast<uint64_t>(kind), 0,
                        std::make_unique<std::string>(std::move(text)));
}

void FingerModel::PostStateChange(const std::string& text) { Post(NOTIFY_STATE_CHANGE, text); }

void FingerModel::FinishWorkflow(const std::string* text) {
  if (text) {
    LogText(*text);
    Post(NOTIFY_STOP, *text);
  } else {
    SaveData();
  }
}

void FingerModel::PostFingerCaptured() {
  if (m_nFingerIndex < 1) return;
  Post(NOTIFY_STEP, vein::EnrolStepMessage(m_fingerOrder[m_nFingerIndex - 1]));
}

void FingerModel::SaveData() {
  if (m_nDeclineBalance > 2 * m_nFingersPerHand || m_pTemplateSet == nullptr || m_pImageSet == nullptr) {
    // Every place was declined and nothing was enrolled: the page still learns that the
    // enrolment has ended.
    LogText("FingerModel::SaveData nothing enrolled");
    std::string stop = vein::FixedMessage(-1, kVeinModelStopped.gbk);
    Post(NOTIFY_STOP, std::move(stop));
    return;
  }
  size_t payloadLength = 0;
  std::string text =
      vein::EnrolResultText(static_cast<const uint8_t*>(m_pTemplateSet), static_cast<size_t>(m_StructSize),
                            static_cast<const uint8_t*>(m_pImageSet), static_cast<size_t>(m_ImageSize), &payloadLength);
  // The containers stay out of the log: only their sizes and the text lengths go there.
  LogLine("FingerModel::SaveData pic data: payload length = %zu", payloadLength);
  LogLine("FingerModel::SaveData feature data: len = %d, images = %d, result length = %zu", m_StructSize, m_ImageSize,
          text.size());
  Post(NOTIFY_STOP, std::move(text));
}

void FingerModel::FingerModelThread() {
  bool posted = false;  // the stop message (or the result) has been posted
  try {
    int64_t restart = platform::nowMillis();
    Post(NOTIFY_START, vein::FixedMessage(0, kVeinModelStart.gbk));
    if (!m_gate.exitFlag()) {
      for (;;) {
        const int32_t r = EnrolOneFinger();
        if (m_gate.exitFlag()) {
          std::string stop = vein::FixedMessage(-3, kVeinModelStopped.gbk);
          FinishWorkflow(&stop);
          posted = true;
          break;
        }
        if (r == vein::kStepDone) {
          restart = platform::nowMillis();
          PostFingerCaptured();
        } else {
          std::string change = vein::StateChangeFor(r);
          if (!change.empty()) PostStateChange(change);
          std::string stop = vein::EnrolStopFor(r);
          if (!stop.empty()) {
            FinishWorkflow(&stop);
            posted = true;
            break;
          }
          const int64_t now = platform::nowMillis();
          if (r == -10 || now - restart > vein::kRestartAfterMs) {
            m_nSecondFails = 0;
            m_nSampleStep = 3;
            if (r == -10) {
              PostStateChange(vein::AlreadyEnrolledTimeout());
            } else {
              m_nCurFinger = -1;
              restart = now;
            }
          }
        }
        if (m_nFingerIndex >= 2 * m_nFingersPerHand) break;
        if (m_gate.exitFlag()) break;
      }
    }
    if (!posted) {
      if (m_gate.exitFlag()) {
        std::string stop = vein::FixedMessage(-3, kVeinModelStopped.gbk);
        FinishWorkflow(&stop);
      } else {
        FinishWorkflow(nullptr);
      }
      posted = true;
    }
  } catch (...) {
    vein::EndAfterException("FingerModel worker", posted,
                            [this] { Post(NOTIFY_STOP, vein::FixedMessage(-3, kVeinModelStopped.gbk)); });
  }
  m_gate.setExitFlag(true);
}

int32_t FingerModel::EnrolOneFinger() {
  LogText("EncryptImg before!");
  if (m_nFingerIndex >= 2 * m_nFingersPerHand) return vein::kStepDone;
  const int32_t f = m_fingerOrder[m_nFingerIndex];
  int32_t answer = 0;
  if (m_nCurFinger != f) {
    m_gate.clearAnswer();
    PostStateChange(vein::FirstPrompt(f));
    switch (m_gate.waitForAnswer(vein::kAnswerTimeoutMs, &answer)) {
      case vein::AnswerGate::Wait::Stopped:
        return vein::kStepStopped;
      case vein::AnswerGate::Wait::TimedOut:
        LogText("first finger waiting overtime!");
        return vein::kStepFirstTimeout;
      case vein::AnswerGate::Wait::Answered:
        break;
    }
    if (answer == -1) {
      ++m_nDeclineBalance;
      if (m_nNextSubstitute > 4) {
        ++m_nFingerIndex;  // no substitute left: this place stays empty
        return vein::kStepDeclined;
      }
      m_fingerOrder[m_nFingerIndex] = m_nNextSubstitute;
      m_nNextSubstitute = m_nNextSubstitute == 1 ? 4 : 5;
      return vein::kStepDeclined;
    }
  }

  LogText("EncryptImg before!");
  m_nCurFinger = f;
  LogText("EncryptImg end!");
  uint8_t user[kUserField] = {};
  // At most 49 characters and the terminating zero; the library reads the first 20 bytes.
  std::memcpy(user, m_userId.data(), std::min(m_userId.size(), kUserField - 1));
  int32_t reserved[8] = {};
  bool flags[8] = {true, true, true, true, true, true, true, true};

  if (m_nSampleStep == 1 || m_nSampleStep == 3) {
    LogText("KVL_Enroll before!");
    int32_t r1 = 0;
    {
      std::lock_guard<std::mutex> lib(vein::LibraryMutex());
      if (m_nSampleStep == 1) {
        r1 = vein::LibraryCalls().enroll(m_pTemplateSet, m_pImageSet, reserved, user, f, 1, kSamplesPerFinger, flags,
                                         m_info, KVL_ENROLL_THRESHOLD);
      } else {
        m_nSampleStep = 1;
        r1 = vein::LibraryCalls().reEnroll(m_pTemplateSet, m_pImageSet, reserved, user, f, 1, kSamplesPerFinger, flags,
                                           m_info);
      }
    }
    LogText("KVL_Enroll end!");
    LogLine("first KVL_Enroll = %d , m_FingerType = %d, Index = %d", r1, f, m_nSampleStep);
    if (r1 != 0) return r1;
    m_nSampleStep = 2;
  }

  // A stop during the first capture ends here, before the second prompt.
  if (m_gate.exitFlag()) return vein::kStepStopped;
  m_gate.clearAnswer();
  PostStateChange(vein::SecondPrompt(f));
  switch (m_gate.waitForAnswer(vein::kAnswerTimeoutMs, &answer)) {
    case vein::AnswerGate::Wait::Stopped:
      return vein::kStepStopped;  // no capture after a stop
    case vein::AnswerGate::Wait::TimedOut:
      LogText("second finger waiting overtime!");
      return vein::kStepSecondTimeout;
    case vein::AnswerGate::Wait::Answered:
      break;  // continue and decline both lead to the capture
  }

  std::fill(reserved, reserved + 8, 0);
  int32_t r2 = 0;
  {
    std::lock_guard<std::mutex> lib(vein::LibraryMutex());
    r2 = vein::LibraryCalls().enroll(m_pTemplateSet, m_pImageSet, reserved, user, f, m_nSampleStep, kSamplesPerFinger,
                                     flags, m_info, KVL_ENROLL_THRESHOLD);
  }
  LogLine("second KVL_Enroll = %d , m_FingerType = %d, Index = %d", r2, f, m_nSampleStep);
  if (r2 == 0) {
    --m_nDeclineBalance;
    ++m_nFingerIndex;
    m_nSampleStep = 1;
    m_nSecondFails = 0;
    return vein::kStepDone;
  }
  if (m_nSecondFails == 0) {
    m_nSecondFails = 1;
    return r2;
  }
  m_nSecondFails = 0;
  m_nSampleStep = 3;
  m_nCurFinger = -1;
  return r2;
}

}  // namespace sentrova
