#include "vein/vein_messages.h"

#include <json/json.h>

#include "base64.h"
#include "json_text.h"
#include "vein/vein_texts.h"

namespace sentrova {
namespace vein {

namespace {

std::string Fixed(int32_t id, const std::string& value, const char* desc) {
  return "{\"RETURNID\":" + std::to_string(id) + ",\"RETURNVALUE\":\"" + value + "\",\"RETURNDESC\":\"" + desc + "\"}";
}

bool ValidFinger(int32_t finger) { return finger >= 1 && finger <= 6; }

// {"0": text}
Json::Value SingleMember(const std::string& text) {
  Json::Value v(Json::objectValue);
  v["0"] = text;
  return v;
}

}  // namespace

std::string FixedMessage(int32_t id, const char* desc) { return Fixed(id, "", desc); }

std::string FirstPrompt(int32_t finger) {
  return ValidFinger(finger) ? Fixed(40, "", kFirstPrompts[finger - 1].gbk) : std::string();
}

std::string SecondPrompt(int32_t finger) {
  return ValidFinger(finger) ? Fixed(41, "", kSecondPrompts[finger - 1].gbk) : std::string();
}

std::string RecogPrompt() { return Fixed(40, "", kVeinRecogPrompt.gbk); }

std::string EnrolStepMessage(int32_t finger) {
  return ValidFinger(finger) ? Fixed(0, std::to_string(finger), kCapturedTexts[finger - 1].gbk) : std::string();
}

std::string RecogStepMessage() { return Fixed(0, "0", kVeinRecogCaptured.gbk); }

std::string StateChangeFor(int32_t r) {
  switch (r) {
    case kStepDeclined:
      return FixedMessage(30, kVeinDeclined.gbk);
    case 2:
      return FixedMessage(31, kVeinWrongFinger.gbk);
    case 3:
      return FixedMessage(32, kVeinWrongIndex.gbk);
    case -10:
      return FixedMessage(34, kVeinAlreadyEnrolled.gbk);
    case -4:
      return FixedMessage(35, kVeinToRightWall.gbk);
    case -6:
      return FixedMessage(36, kVeinTipToReader.gbk);
    case -7:
      return FixedMessage(37, kVeinPadToReader.gbk);
    default:
      return std::string();
  }
}

std::string AlreadyEnrolledTimeout() { return FixedMessage(38, kVeinTimeout.gbk); }

std::string EnrolStopFor(int32_t r) {
  if (r == -13) return FixedMessage(-13, kVeinReaderFault.gbk);
  if (r == kStepFirstTimeout || r == kStepSecondTimeout) return FixedMessage(-100, kVeinAnswerTimeout.gbk);
  return std::string();
}

std::string RecogStopFor(int32_t r) {
  if (r == kStepDone) return std::string();
  if (r == -13) return FixedMessage(-13, kVeinReaderFault.gbk);
  if (r == kStepFirstTimeout || r == kStepSecondTimeout) return FixedMessage(-100, kVeinAnswerTimeout.gbk);
  if (r == kStepNoMatch) return FixedMessage(1, kVeinRecogFailure.gbk);
  if (StateChangeFor(r).empty()) return FixedMessage(1, kVeinRecogFailure.gbk);  // no message of its own
  if (r == kStepDeclined) return FixedMessage(-1, kVeinRecogStopped.gbk);
  return std::string();
}

std::string EnrolResultText(const uint8_t* templates, size_t templatesSize, const uint8_t* images, size_t imagesSize,
                            size_t* payloadLength) {
  Json::Value payload(Json::objectValue);
  payload["images"] = SingleMember(Base64Encode(images, imagesSize));
  payload["feature"] = WriteCompactJson(SingleMember(Base64Encode(templates, templatesSize)));
  payload["len"] = static_cast<Json::Int>(templatesSize);
  payload["algtype"] = 3;
  payload["quality"] = 3;
  payload["num"] = 1;
  std::string payloadText = WriteCompactJson(payload);
  if (payloadLength) *payloadLength = payloadText.size();
  payload = Json::Value();
  Json::Value result(Json::objectValue);
  result["RETURNID"] = 0;
  result["RETURNVALUE"] = std::move(payloadText);
  result["RETURNDESC"] = kVeinModelDone.gbk;
  return WriteCompactJson(result);
}

int32_t UpdateFlagFor(int32_t match) { return match == 2 ? 1 : 0; }

std::string RecogResultText(const uint8_t* record, size_t recordSize, const uint8_t* templates, size_t templatesSize,
                            int32_t match) {
  Json::Value payload(Json::objectValue);
  payload["images"] = SingleMember(Base64Encode(record, recordSize));
  payload["update"] = UpdateFlagFor(match);
  payload["feature"] = WriteCompactJson(SingleMember(Base64Encode(templates, templatesSize)));
  Json::Value result(Json::objectValue);
  result["RETURNID"] = 0;
  result["RETURNVALUE"] = WriteCompactJson(payload);
  result["RETURNDESC"] = kVeinRecogDone.gbk;
  return WriteCompactJson(result);
}

std::string EnrolRequestText(int32_t maxTime, int32_t fingerNum, const std::string& userName,
                             const std::string& userId) {
  Json::Value v(Json::objectValue);
  v["maxTime"] = maxTime;
  v["fingerNum"] = fingerNum;
  v["userName"] = userName;
  v["userId"] = userId;
  return WriteCompactJson(v);
}

std::string RecogRequestText(int32_t maxTime, const std::string& userName, const std::string& userId,
                             const std::string& features) {
  Json::Value v(Json::objectValue);
  v["maxTime"] = maxTime;
  v["userName"] = userName;
  v["userId"] = userId;
  v["features"] = features;
  return WriteCompactJson(v);
}

}  // namespace vein
}  // namespace sentrova
