#pragma once
// FingerModel: enrolment of one person's finger veins. Each request makes an empty template
// set and image set in the finger-vein library and runs one worker that asks the page to
// confirm each of four finger places (left middle, left ring, right middle, right ring; the
// left and then the right index finger stand in for a declined place), captures two samples
// of each into the sets and finally posts both sets Base64-encoded as the stop message.
#include <cstdint>
#include <string>

#include "DigivasDevice.h"
#include "platform/window.h"
#include "platform/worker.h"
#include "vein/vein_gate.h"

namespace sentrova {

class CSentrovaCtrl;

class FingerModel {
 public:
  // startFaceBusiness results.
  static constexpr int32_t kStarted = 0;
  static constexpr int32_t kBadRequest = -1;
  static constexpr int32_t kNoMemory = -8;   // the library could not make the containers
  static constexpr int32_t kNoReader = -13;  // the reader did not answer its information request
  static constexpr int32_t kNoThread = 3;

  explicit FingerModel(CSentrovaCtrl* owner);
  ~FingerModel();  // waits for a running worker first
  FingerModel(const FingerModel&) = delete;
  FingerModel& operator=(const FingerModel&) = delete;

  // UI thread, only while the exit flag is set. Waits for a worker that is still ending.
  int32_t startFaceBusiness(const std::string& request);
  void setProcessThreadExit(bool value) { m_gate.setExitFlag(value); }
  bool threadExit() const { return m_gate.exitFlag(); }
  // Stop: exit flag, then the declined answer; false when the flag was already set.
  bool requestStop() { return m_gate.requestStop(); }
  void setClickValue(int32_t value) { m_gate.setAnswer(value); }
  int32_t clickValue() const { return m_gate.answer(); }
  // Waits for the worker to end (UI thread).
  void join() { m_worker.join(); }
  bool workerRunning() const { return m_worker.running(); }

  const std::string& userName() const { return m_userName; }
  const std::string& userId() const { return m_userId; }

 private:
  void FingerModelThread();
  int32_t EnrolOneFinger();
  void PostStateChange(const std::string& text);
  void FinishWorkflow(const std::string* text);
  void PostFingerCaptured();
  void SaveData();
  void Post(int32_t kind, std::string text);
  void ReleaseContainers();

  std::string m_userName;
  std::string m_userId;
  T_INFO m_info{};
  vein::AnswerGate m_gate;  // mutex, exit flag, answer value
  int32_t m_nFingersPerHand = 2;
  platform::WorkerThread m_worker;
  void* m_pTemplateSet = nullptr;
  void* m_pImageSet = nullptr;
  int32_t m_ImageSize = 0;
  int32_t m_nFingerIndex = 0;
  int32_t m_nCurFinger = -1;
  int32_t m_StructSize = 0;
  int32_t m_nSampleStep = 1;
  int32_t m_nSecondFails = 0;
  int32_t m_nNextSubstitute = 1;
  int32_t m_nDeclineBalance = 0;
  int32_t m_fingerOrder[4] = {2, 3, 5, 6};
  CSentrovaCtrl* m_pCtrl = nullptr;
  platform::WindowId m_window = 0;  // the owner's window, taken at each start
};

}  // namespace sentrova
