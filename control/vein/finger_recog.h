#pragma once
// FingerRecog: verification of one finger against a stored vein model that the page sends
// with the request (the template set of an earlier enrolment, Base64 inside JSON). Each
// request decodes and checks the model, then runs one worker that asks the page once to
// confirm, captures and matches the finger (again after correctable problems) and posts the
// result with the authentication record and the template set after the call.
#include <cstdint>
#include <string>
#include <vector>

#include "DigivasAlgorithms.h"
#include "platform/window.h"
#include "platform/worker.h"
#include "vein/vein_gate.h"

namespace sentrova {

class CSentrovaCtrl;

namespace vein {

// Largest containers the library makes: 8 fingers x 15 samples.
constexpr size_t kMaxTemplateSetSize = 8 * 15 * (KVL_ENTRY_HEAD + KVL_TEMPLATE_PAYLOAD) + KVL_SET_HEADER_SIZE +
                                       KVL_SET_TRAILER_SIZE;
constexpr size_t kMaxImageSetSize = 8 * 15 * (KVL_ENTRY_HEAD + KVL_IMAGE_PAYLOAD) + KVL_SET_HEADER_SIZE +
                                    KVL_SET_TRAILER_SIZE;

// A verification request as the control writes it.
struct RecogRequest {
  std::string userName;
  std::string userId;
  std::string features;
};
// False when the text is not a JSON object or a member is not a string.
bool ParseRecogRequest(const std::string& text, RecogRequest& out);

// Turns a model whose two nested objects stand unescaped inside their strings,
// {"feature":"{"0":"..."}","images":"{"0":"..."}"}, into valid JSON. A text that holds an
// escaped quote anywhere is returned unchanged.
std::string RepairUnescapedModel(std::string text);

// Why a stored model was refused.
enum class ModelError {
  None,
  Empty,          // no model text
  NotJson,        // the model, or its "feature" or "images" text, is not JSON
  NoFeature,      // the root is not an object or has no "feature"
  BadMember,      // "feature" or "images" not a string, or not holding an object, or "0" not a string
  NoTemplates,    // "feature" has no template set
  BadBase64,      // a container is not well-formed Base64, or longer than any container
  BadTemplateSet, // the decoded template set is damaged, foreign or not a template set
};
const char* ModelErrorName(ModelError e);

struct StoredModel {
  std::vector<uint8_t> templates;  // a checked template set
  std::vector<uint8_t> images;     // the decoded "images" container, when there was one
};
// Parses (repairing a text that is not JSON as it came), decodes and checks a stored model. The template set must be
// well-formed Base64 of a container whose header describes exactly its size.
ModelError DecodeStoredModel(const std::string& text, StoredModel& out);

}  // namespace vein

class FingerRecog {
 public:
  static constexpr int32_t kStarted = 0;
  static constexpr int32_t kBadRequest = -1;
  static constexpr int32_t kNoReader = -13;
  static constexpr int32_t kNoThread = 3;

  explicit FingerRecog(CSentrovaCtrl* owner);
  ~FingerRecog();  // waits for a running worker first
  FingerRecog(const FingerRecog&) = delete;
  FingerRecog& operator=(const FingerRecog&) = delete;

  int32_t startFaceBusiness(const std::string& request);
  // Decodes the stored model into the two buffers; false on any failure.
  bool getFingerFeatures(const std::string& model);
  void setProcessThreadExit(bool value) { m_gate.setExitFlag(value); }
  bool threadExit() const { return m_gate.exitFlag(); }
  bool requestStop() { return m_gate.requestStop(); }
  void setClickValue(int32_t value) { m_gate.setAnswer(value); }
  int32_t clickValue() const { return m_gate.answer(); }
  void join() { m_worker.join(); }
  bool workerRunning() const { return m_worker.running(); }
  int32_t templateLength() const { return m_nTemplateLen; }

 private:
  void FingerRecogThread();
  int32_t VerifyOneFinger();
  void PostStateChange(const std::string& text);
  void FinishWorkflow(const std::string* text);
  void Post(int32_t kind, std::string text);
  void ReleaseBuffers();

  std::string m_userName;
  std::string m_userId;
  T_INFO m_info{};
  vein::AnswerGate m_gate;
  uint8_t m_authRecord[KVL_AUTH_RECORD_SIZE] = {};
  int32_t m_nMatchResult = 0;
  int32_t m_nFingersToVerify = 1;
  platform::WorkerThread m_worker;
  uint8_t* m_pTemplateSet = nullptr;  // C heap: released through KVL_ReleaseStruct
  uint8_t* m_pImageSet = nullptr;
  int32_t m_nFingerIndex = 0;
  int32_t m_nCurFinger = -1;
  int32_t m_nTemplateLen = 0;
  int32_t m_nImageLen = 0;
  int32_t m_fingerOrder[4] = {2, 3, 5, 6};
  CSentrovaCtrl* m_pCtrl = nullptr;
  bool m_bUnexpected = false;
  platform::WindowId m_window = 0;
};

}  // namespace sentrova
