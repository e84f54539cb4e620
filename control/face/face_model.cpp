#include "../base64.h"
#include "../face_texts.h"
#include "../json_text.h"
#include "../log.h"
#include "../messages.h"
#include "face_business.h"

namespace sentrova {

FaceModel::FaceModel(int32_t maxTime_, int32_t modelFeatNum_, FaceOwner* owner)
    : FaceBusiness(maxTime_, modelFeatNum_) {
  m_pCtrl = owner;
  m_bRecog = false;
  RefreshStillCamera();
}

uint32_t FaceModel::NotifyMessage() const { return WM_MODEL_NOTIFY; }
const char* FaceModel::StartText() const { return kFaceModelStart.gbk; }
const char* FaceModel::StopText() const { return kModelStopped.gbk; }

void FaceModel::RefreshStillCamera() {
  m_bUseStillCamera = m_pCtrl && m_pCtrl->NirCameraIndex() != -1 && m_pCtrl->StillCameraUsable();
}

int32_t FaceModel::startFaceBusiness(const std::string& request, float detThresh_, int32_t level) {
  // A stopped worker may still be finishing its pass: let it end before its state is reset.
  m_hThread.join();
  m_bPassDet = false;
  m_bTemplatesFull = false;
  m_bLiveReset = true;
  bool syntaxError = false;
  if (!ReadCommonMembers(request, syntaxError)) {
    if (syntaxError) LogText("Model reader.parse fail!");
    return -1;
  }
  LogText("Model reader.parse OK!");
  FaceEngine& e = ActiveFaceEngine();
  if (!e.initialised || !e.initialised() || m_featLen <= 0) {
    LogText("Model engine not initialised!");
    return 1;
  }
  return StartWorker(detThresh_, level);
}

bool FaceModel::PostStartMessage(const std::string& text) { return Post(WM_MODEL_NOTIFY, NOTIFY_START, text); }
bool FaceModel::PostStateChange(const std::string& text) { return Post(WM_MODEL_NOTIFY, NOTIFY_STATE_CHANGE, text); }

void FaceModel::PostStepMessage(int32_t) {
  std::string text = StepMessage();
  Post(WM_MODEL_NOTIFY, NOTIFY_STEP, text);
  LogLine("Model step message length = %zu", text.size());
}

std::string FaceModel::ResultMessage() {
  Json::Value features(Json::objectValue);
  for (size_t i = 0; i < m_collected.size(); ++i) {
    size_t n = RecordSize(m_collected[i]);
    features[std::to_string(i)] = Base64Encode(m_collected[i].data(), n);
    LogLine("VIS model len = %ld", static_cast<long>(n >= 5 ? n - 5 : 0));
  }
  Json::Value tpl(Json::objectValue);
  tpl["algtype"] = 1;
  tpl["feature"] = WriteCompactJson(features);
  tpl["iscompress"] = 1;
  tpl["len"] = m_featLen;
  tpl["num"] = static_cast<Json::Int>(m_collected.size());
  tpl["quality"] = 2;
  Json::Value outer(Json::objectValue);
  outer["RETURNDESC"] = kNewTemplate.gbk;
  outer["RETURNID"] = 0;
  outer["RETURNVALUE"] = "";
  outer["VIS"] = WriteCompactJson(tpl);
  outer["livepic"] = LivePicturesText();
  outer["live"] = LiveValue();
  outer["livenum"] = 2;
  return WriteCompactJson(outer);
}

void FaceModel::FinishWorkflow(const std::string* text) {
  if (text) {
    Post(WM_MODEL_NOTIFY, NOTIFY_STOP, *text);
    return;
  }
  std::string result = ResultMessage();
  Post(WM_MODEL_NOTIFY, NOTIFY_STOP, result);
  LogLine("Model result length = %zu", result.size());
}

}  // namespace sentrova
