#pragma once
// The control's finger-vein methods: opening and closing the reader, the two request
// methods, the page's answer to a prompt, and stopping the workers (close, suspend,
// destruction). Runs on the control's UI thread; the reader flags live in the control.
#include <cstdint>
#include <memory>
#include <string>

namespace sentrova {

class CSentrovaCtrl;
class FingerModel;
class FingerRecog;

class VeinControl {
 public:
  // `opened` and `hasShow` are the control's m_bVeinOpened and m_hasShowVein.
  VeinControl(CSentrovaCtrl* owner, bool& opened, bool& hasShow);
  ~VeinControl();
  VeinControl(const VeinControl&) = delete;
  VeinControl& operator=(const VeinControl&) = delete;

  int32_t OpenVeinDev(int32_t lClient, int32_t handle);
  int32_t CloseVeinDev();
  int32_t SendVeinModelRequest(int32_t maxTime, int32_t fingerNum, const std::string& username,
                               const std::string& userid);
  int32_t SendVeinRecogRequest(int32_t maxTime, const std::string& username, const std::string& userid,
                               const std::string& jsonFeatures);
  void SetClickButtonValue(int32_t value);

  // Suspend: both workers are told to stop and have ended before the reader is closed.
  void Suspend();
  // Destruction: stops both workers and deletes both workflow objects.
  void Shutdown();

  FingerModel* model() const { return m_pFingerModel.get(); }
  FingerRecog* recog() const { return m_pFingerRecog.get(); }

 private:
  // Stops the running workers of both workflows and waits until they have ended.
  void StopWorkers();
  // A reader that is not found or does not open: the first time, a line in the log and on
  // standard error that points to the reader probe.
  void SayProbeHint(const char* what);

  CSentrovaCtrl* m_pCtrl;
  bool& m_bVeinOpened;
  bool& m_hasShowVein;
  bool m_probeHintSaid = false;  // the pointer to vein_reader_probe is said once per control
  std::unique_ptr<FingerModel> m_pFingerModel;
  std::unique_ptr<FingerRecog> m_pFingerRecog;
};

}  // namespace sentrova
