// Fixed texts, prompts, step messages, the step-result mapping and the result and request
// texts of the finger-vein workflows.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "json_text.h"
#include "platform/text.h"
#include "vein/vein_messages.h"
#include "vein/vein_texts.h"

using namespace sentrova;
using namespace sentrova::vein;

namespace {

std::string Gbk(const char* utf8) {
  bool ok = false;
  std::string g = platform::utf8ToGbk(utf8, &ok);
  EXPECT_TRUE(ok) << utf8;
  return g;
}

TEST(VeinTexts, EveryFixedTextIsTheGbkOfItsSpelling) {
  const GbkText* single[] = {&kVeinModelStart,  &kVeinRecogStart,      &kVeinDeclined,     &kVeinWrongFinger,
                             &kVeinWrongIndex,  &kVeinAlreadyEnrolled, &kVeinToRightWall,  &kVeinTipToReader,
                             &kVeinPadToReader, &kVeinTimeout,         &kVeinModelStopped, &kVeinRecogStopped,
                             &kVeinReaderFault, &kVeinAnswerTimeout,   &kVeinRecogFailure, &kVeinModelDone,
                             &kVeinRecogDone,   &kVeinRecogPrompt,     &kVeinRecogCaptured};
  for (const GbkText* t : single) EXPECT_EQ(std::string(t->gbk), Gbk(t->utf8)) << t->utf8;
  const char* names[6] = {"左手食指", "左手中指", "左手无名指", "右手食指", "右手中指", "右手无名指"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(std::string(kFingerNames[i].gbk), Gbk(names[i]));
    EXPECT_EQ(std::string(kFirstPrompts[i].gbk), Gbk((std::string("请放入") + names[i] + "，是否继续？").c_str()));
    EXPECT_EQ(std::string(kSecondPrompts[i].gbk), Gbk((std::string("请再放一次") + names[i] + "。").c_str()));
    EXPECT_EQ(std::string(kCapturedTexts[i].gbk), Gbk((std::string("您已成功采集") + names[i] + "。").c_str()));
  }
  // The verification step text has an ASCII comma; the prompts full-width punctuation.
  EXPECT_NE(std::string(kVeinRecogCaptured.utf8).find(','), std::string::npos);
  EXPECT_EQ(std::string(kVeinRecogPrompt.utf8), "请放入手指，是否继续？");
}

TEST(VeinTexts, PromptsAndStepMessagesByteForByte) {
  EXPECT_EQ(FirstPrompt(3),
            "{\"RETURNID\":40,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"" + Gbk("请放入左手无名指，是否继续？") + "\"}");
  EXPECT_EQ(SecondPrompt(6),
            "{\"RETURNID\":41,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"" + Gbk("请再放一次右手无名指。") + "\"}");
  EXPECT_EQ(RecogPrompt(),
            "{\"RETURNID\":40,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"" + Gbk("请放入手指，是否继续？") + "\"}");
  EXPECT_EQ(EnrolStepMessage(5),
            "{\"RETURNID\":0,\"RETURNVALUE\":\"5\",\"RETURNDESC\":\"" + Gbk("您已成功采集右手中指。") + "\"}");
  EXPECT_EQ(RecogStepMessage(),
            "{\"RETURNID\":0,\"RETURNVALUE\":\"0\",\"RETURNDESC\":\"" + Gbk("您已成功采集手指,开始认证。") + "\"}");
  EXPECT_EQ(FixedMessage(0, kVeinModelStart.gbk),
            "{\"RETURNID\":0,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"" + Gbk("开始指静脉建模") + "\"}");
  EXPECT_EQ(FirstPrompt(0), "");
  EXPECT_EQ(FirstPrompt(7), "");
  EXPECT_EQ(EnrolStepMessage(-1), "");
}

std::string Fixed(int id, const char* utf8) { return FixedMessage(id, Gbk(utf8).c_str()); }

TEST(VeinTexts, StepResultMappingTable) {
  struct Case {
    int32_t r;
    std::string change, enrolStop, recogStop;
  };
  const std::string none;
  const std::string fail = Fixed(1, "认证失败");
  const Case cases[] = {
      {kStepDone, none, none, none},
      {kStepDeclined, Fixed(30, "您已取消当次手指采集"), none, Fixed(-1, "终止认证")},
      {2, Fixed(31, "请按照指示放下正确的手指"), none, none},
      {3, Fixed(32, "手指序号不正确"), none, none},
      {-4, Fixed(35, "请您的将手指贴到设备右壁"), none, none},
      {-6, Fixed(36, "请您将指尖接触设备"), none, none},
      {-7, Fixed(37, "请您将指腹接触设备"), none, none},
      {-10, Fixed(34, "该手指已注册"), none, none},
      {-13, none, Fixed(-13, "设备连接状态异常"), Fixed(-13, "设备连接状态异常")},
      {kStepFirstTimeout, none, Fixed(-100, "确认超时"), Fixed(-100, "确认超时")},
      {kStepSecondTimeout, none, Fixed(-100, "确认超时"), Fixed(-100, "确认超时")},
      {kStepNoMatch, none, none, fail},
      // The library's own -1 (too little vein) is no cancel: no message of its own.
      {-1, none, none, fail},
      {-3, none, none, fail},
      {-19, none, none, fail},
      {-12, none, none, fail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateChangeFor(c.r), c.change) << c.r;
    EXPECT_EQ(EnrolStopFor(c.r), c.enrolStop) << c.r;
    EXPECT_EQ(RecogStopFor(c.r), c.recogStop) << c.r;
  }
  EXPECT_EQ(AlreadyEnrolledTimeout(), Fixed(38, "超时"));
}

TEST(VeinResults, EnrolmentResultCharacterForCharacter) {
  const std::vector<uint8_t> t = {'a', 'b', 'c'};  // "YWJj"
  const std::vector<uint8_t> i = {0xFF, 0x00};     // "/wA="
  size_t payloadLength = 0;
  std::string text = EnrolResultText(t.data(), t.size(), i.data(), i.size(), &payloadLength);
  const std::string want =
      "{\"RETURNDESC\":\"" + Gbk("完成采集") +
      "\",\"RETURNID\":0,\"RETURNVALUE\":\"{\\\"algtype\\\":3,\\\"feature\\\":\\\"{\\\\\\\"0\\\\\\\":"
      "\\\\\\\"YWJj\\\\\\\"}\\\\n\\\",\\\"images\\\":{\\\"0\\\":\\\"/wA=\\\"},\\\"len\\\":3,"
      "\\\"num\\\":1,\\\"quality\\\":3}\\n\"}\n";
  EXPECT_EQ(text, want);
  Json::Value root, payload;
  ASSERT_TRUE(ParseJson(text, root));
  ASSERT_TRUE(ParseJson(root["RETURNVALUE"].asString(), payload));
  EXPECT_EQ(payloadLength, root["RETURNVALUE"].asString().size());
  EXPECT_TRUE(payload["images"].isObject());
  EXPECT_TRUE(payload["feature"].isString());
  EXPECT_EQ(payload["feature"].asString(), "{\"0\":\"YWJj\"}\n");
}

TEST(VeinResults, VerificationResultAndUpdateFlag) {
  std::vector<uint8_t> record(19222, 7);
  const std::vector<uint8_t> t = {'a', 'b', 'c'};
  for (int match : {1, 2}) {
    std::string text = RecogResultText(record.data(), record.size(), t.data(), t.size(), match);
    Json::Value root, payload, feature;
    ASSERT_TRUE(ParseJson(text, root));
    EXPECT_EQ(root["RETURNID"].asInt(), 0);
    EXPECT_EQ(root["RETURNDESC"].asString(), Gbk("完成认证"));
    EXPECT_EQ(text.back(), '\n');
    ASSERT_TRUE(ParseJson(root["RETURNVALUE"].asString(), payload));
    // 1 exactly when the library replaced a template: the page must then store "feature".
    EXPECT_EQ(payload["update"].asInt(), match == 2 ? 1 : 0);
    EXPECT_EQ(payload["images"]["0"].asString().size(), 4u * ((19222 + 2) / 3));
    ASSERT_TRUE(ParseJson(payload["feature"].asString(), feature));
    EXPECT_EQ(feature["0"].asString(), "YWJj");
  }
}

TEST(VeinRequests, RequestTextTable) {
  struct Case {
    std::string name, id, want;
  } enrol[] = {
      {"user", "0001", "{\"fingerNum\":4,\"maxTime\":60,\"userId\":\"0001\",\"userName\":\"user\"}\n"},
      // A quote in a name no longer breaks the request: it is escaped.
      {"a\"b", "x\\y", "{\"fingerNum\":4,\"maxTime\":60,\"userId\":\"x\\\\y\",\"userName\":\"a\\\"b\"}\n"},
      {std::string(200, 'n'), "1",
       "{\"fingerNum\":4,\"maxTime\":60,\"userId\":\"1\",\"userName\":\"" + std::string(200, 'n') + "\"}\n"},
      {Gbk("张三"), "", "{\"fingerNum\":4,\"maxTime\":60,\"userId\":\"\",\"userName\":\"" + Gbk("张三") + "\"}\n"},
  };
  for (const Case& c : enrol) {
    EXPECT_EQ(EnrolRequestText(60, 4, c.name, c.id), c.want);
    Json::Value v;
    EXPECT_TRUE(ParseJson(c.want, v));
    EXPECT_EQ(v["userName"].asString(), c.name);
  }
  const std::string features = "{\"feature\":\"{\\\"0\\\":\\\"QUJD\\\"}\"} \\ \" end";
  const std::string text = RecogRequestText(30, "u", "i", features);
  EXPECT_EQ(text.rfind("{\"features\":", 0), 0u);
  EXPECT_NE(text.find(",\"maxTime\":30,\"userId\":\"i\",\"userName\":\"u\"}\n"), std::string::npos);
  Json::Value v;
  ASSERT_TRUE(ParseJson(text, v));
  EXPECT_EQ(v["features"].asString(), features);  // unchanged through the request
}

}  // namespace
