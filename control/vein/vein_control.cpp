#include "vein/vein_control.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "Digivas.h"
#include "log.h"
#include "vein/finger_model.h"
#include "vein/finger_recog.h"
#include "vein/vein_gate.h"
#include "vein/vein_messages.h"

namespace sentrova {

VeinControl::VeinControl(CSentrovaCtrl* owner, bool& opened, bool& hasShow)
    : m_pCtrl(owner), m_bVeinOpened(opened), m_hasShowVein(hasShow) {}

VeinControl::~VeinControl() { Shutdown(); }

void VeinControl::SayProbeHint(const char* what) {
  if (m_probeHintSaid) return;
  m_probeHintSaid = true;
  const std::string line = std::string("OpenVeinDev: ") + what +
                           "; run vein_reader_probe to see which USB ids are searched, what is found and why a reader "
                           "does not open";
  LogText(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

int32_t VeinControl::OpenVeinDev(int32_t lClient, int32_t /*handle*/) {
  LogText("OpenVeinDev begin");
  if (m_bVeinOpened) return 0;
  KVL_LoadVeinModel();  // has no effect and touches no library state
  m_bVeinOpened = kvlLib_Init();
  LogLine("kvlLib_Init = %d", m_bVeinOpened ? 1 : 0);
  const int32_t count = kvlLib_GetDevCount();
  LogLine("device count = %d", count);
  if (count <= 0) {
    m_bVeinOpened = false;
    LogText("DevCnt <= 0");
    SayProbeHint("no finger-vein reader was found");
    return -1;
  }
  m_bVeinOpened = kvlLib_Open(count - 1);
  if (!m_bVeinOpened) {
    LogText("Open Vein fail!");
    SayProbeHint("the finger-vein reader was found but could not be opened");
    return -1;
  }
  if (!m_pFingerModel) m_pFingerModel = std::make_unique<FingerModel>(m_pCtrl);
  if (!m_pFingerRecog) m_pFingerRecog = std::make_unique<FingerRecog>(m_pCtrl);
  LogText("Open Vein successful!");
  if (lClient == 0) m_hasShowVein = true;
  return 0;
}

void VeinControl::StopWorkers() {
  bool asked = false;
  if (m_pFingerModel) asked |= m_pFingerModel->requestStop();
  if (m_pFingerRecog) asked |= m_pFingerRecog->requestStop();
  // A worker inside a capture gives up at its next attempt instead of waiting for a finger.
  if (asked) kvlLib_SetAbort(1);
  // The reader is closed and the objects are deleted only after their workers have ended.
  if (m_pFingerModel) m_pFingerModel->join();
  if (m_pFingerRecog) m_pFingerRecog->join();
  if (asked) kvlLib_SetAbort(0);
}

int32_t VeinControl::CloseVeinDev() {
  LogText("CloseVeinDev begin");
  if (m_bVeinOpened) {
    StopWorkers();
    kvlLib_Close();
    kvlLib_Free();
  }
  m_hasShowVein = false;
  m_bVeinOpened = false;
  return 0;
}

void VeinControl::Suspend() {
  if (!m_bVeinOpened) return;
  if (m_pFingerModel) m_pFingerModel->setProcessThreadExit(true);
  if (m_pFingerRecog) m_pFingerRecog->setProcessThreadExit(true);
  kvlLib_SetAbort(1);
  if (m_pFingerModel) m_pFingerModel->join();
  if (m_pFingerRecog) m_pFingerRecog->join();
  kvlLib_SetAbort(0);
  CloseVeinDev();
}

void VeinControl::Shutdown() {
  StopWorkers();
  m_pFingerModel.reset();
  m_pFingerRecog.reset();
}

int32_t VeinControl::SendVeinModelRequest(int32_t maxTime, int32_t fingerNum, const std::string& username,
                                          const std::string& userid) {
  if (!m_bVeinOpened) {
    LogText("Vein don't be open!");
    return -1;
  }
  if (m_pFingerModel && !m_pFingerModel->threadExit()) {
    LogText("SendVeinModelRequest fail!");
    return 1;
  }
  if (!m_pFingerModel) m_pFingerModel = std::make_unique<FingerModel>(m_pCtrl);
  // Written by the JSON writer: any user name or id gives a readable request.
  const std::string text = vein::EnrolRequestText(maxTime, fingerNum, username, userid);
  LogText("SendVeinModelRequest startFaceBusiness!");
  LogLine("request length = %zu", text.size());
  const int32_t r = m_pFingerModel->startFaceBusiness(text);
  if (r == 0) {
    LogText("SendVeinModelRequest successful!");
    return 0;
  }
  LogLine("SendVeinModelRequest startFaceBusiness = %d", r);
  LogText("SendVeinModelRequest fail!");
  return 1;
}

int32_t VeinControl::SendVeinRecogRequest(int32_t maxTime, const std::string& username, const std::string& userid,
                                          const std::string& jsonFeatures) {
  if (!m_bVeinOpened) {
    LogText("Vein don't be open!");
    return -1;
  }
  if (m_pFingerRecog && !m_pFingerRecog->threadExit()) {
    LogText("SendVeinRecogRequest fail!");
    return 1;
  }
  if (!m_pFingerRecog) m_pFingerRecog = std::make_unique<FingerRecog>(m_pCtrl);
  LogText("SendVeinRecogRequest startFaceBusiness!");
  // The model carries the person's templates: only its length goes to the log.
  LogLine("maxTime = %d, userName length = %zu, userId length = %zu, features length = %zu", maxTime, username.size(),
          userid.size(), jsonFeatures.size());
  const int32_t r = m_pFingerRecog->startFaceBusiness(vein::RecogRequestText(maxTime, username, userid, jsonFeatures));
  if (r == 0) {
    LogText("SendVeinRecogRequest successful!");
    return 0;
  }
  LogLine("SendVeinRecogRequest startFaceBusiness = %d", r);
  LogText("SendVeinRecogRequest fail!");
  return 1;
}

void VeinControl::SetClickButtonValue(int32_t value) {
  const int32_t answer = value == 0 ? 1 : -1;
  if (m_pFingerModel) m_pFingerModel->setClickValue(answer);
  if (m_pFingerRecog) m_pFingerRecog->setClickValue(answer);
}

}  // namespace sentrova
