// The control's finger-vein methods end to end, as a page drives them: the finger-vein
// library on its simulated reader with synthetic fingers, time on the fake clock, messages
// through the control's window to the page's events (or its "callbackfunction").
#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Digivas.h"
#include "SentrovaCtrl.h"
#include "base64.h"
#include "json_text.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "reader.h"
#include "sim/sim_reader.h"
#include "synth_finger.h"
#include "vein/finger_model.h"
#include "vein/finger_recog.h"
#include "vein/vein_control.h"
#include "vein/vein_gate.h"

using namespace sentrova;

namespace {

struct Delivered {
  std::string how;   // "event" or "script"
  int32_t id;        // dispid or callback code
  std::string text;  // UTF-8
};

struct FakePage : EventSink, ClientSite, Browser, PageScript {
  std::vector<Delivered> got;
  void OnEvent(int32_t dispid, const char*, const std::string& param) override {
    got.push_back({"event", dispid, param});
  }
  Browser* QueryBrowser() override { return this; }
  PageScript* GetDocumentScript() override { return this; }
  int32_t GetIDsOfNames(const std::string& name) override { return name == "callbackfunction" ? 1 : -1; }
  void Invoke(int32_t, int32_t code, const std::string& text) override { got.push_back({"script", code, text}); }
};

// One message as the tests read it: family, kind, RETURNID and RETURNDESC (UTF-8).
struct Msg {
  bool enrolment = false;
  int kind = -1;
  int id = 0;
  std::string desc;
  std::string value;
  std::string text;
};

// Synthetic fingers whose first pose the library enrols and verifies cleanly (many poses are
// turned too far or too blurred for it, and a finger that stays on the reader shows one pose).
// Finger f of the enrolled person is kFinger[f - 1]; kStranger is someone else's finger.
constexpr uint64_t kFinger[6] = {42003, 42009, 42020, 42023, 42034, 42047};
constexpr uint64_t kStranger = 42048;

int FingerOfPrompt(const std::string& descUtf8) {
  const char* names[6] = {"左手食指", "左手中指", "左手无名指", "右手食指", "右手中指", "右手无名指"};
  // Longest names first would matter only for prefixes; these never prefix one another.
  for (int i = 0; i < 6; ++i)
    if (descUtf8.find(names[i]) != std::string::npos) return i + 1;
  return 0;
}

class VeinMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // A log file of this process's own: test processes run side by side, and the log is
    // emptied whenever a process makes it anew.
    const std::string log = platform::stateDir() + "/vein_methods_" + std::to_string(::getpid()) + ".log";
    ::setenv("SENTROVA_OCX_LOG", log.c_str(), 1);
    ReleaseLogFile();
    kvlLib_Free();
    kvlLib_SetAbort(0);
    clock_ = std::make_unique<platform::ScopedFakeClock>();
    readers_ = {MakeReader(kFinger[1])};
    InstallReaders();
    ctrl_ = std::make_unique<CSentrovaCtrl>();
    ASSERT_EQ(ctrl_->CreateControlWindow(), 0);
    ctrl_->SetEventSink(&page_);
    ctrl_->SetClientSite(&page_);
  }
  void TearDown() override {
    ctrl_.reset();  // releases the log
    ::unlink(platform::ocxLogPath().c_str());
    kvlLib_Free();
    kvlLib_SetAbort(0);
    digivas::setHostFactory({});
    clock_.reset();
  }

  static std::shared_ptr<digivas::sim::SimulatedReader> MakeReader(uint64_t identity) {
    auto r = std::make_shared<digivas::sim::SimulatedReader>(
        digivas::sim::ReaderConfig{}, std::make_unique<digivas::synth::SynthFingerSource>(identity));
    r->setFingerState(KVL_FINGER_PLACED);
    return r;
  }
  void InstallReaders() {
    auto readers = readers_;
    auto transcript = transcript_;
    digivas::setHostFactory(
        [readers, transcript] { return std::make_unique<digivas::sim::SimulatedHost>(readers, transcript); });
  }
  void ShowFinger(uint64_t identity, int firstSample = 0) {
    readers_[0]->setImageSource(std::make_unique<digivas::synth::SynthFingerSource>(identity, firstSample));
  }

  // Pumps the control's window until `pred` holds (real time limit).
  bool PumpUntil(const std::function<bool()>& pred, int ms = 60000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      ctrl_->PumpMessages();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      platform::waitForMessage(ctrl_->Window(), 10);
    }
  }
  static Msg Parse(const Delivered& d) {
    Msg m;
    m.text = d.text;
    if (d.how == "event") {
      m.enrolment = d.id >= DISPID_OnFaceModelStart && d.id <= DISPID_OnFaceModelStop;
      switch (d.id) {
        case DISPID_OnFaceModelStart:
        case DISPID_OnFaceRecogStart:
          m.kind = NOTIFY_START;
          break;
        case DISPID_OnFaceModelStateChange:
        case DISPID_OnFaceRecogStateChange:
          m.kind = NOTIFY_STATE_CHANGE;
          break;
        case DISPID_OnFaceModelStep:
        case DISPID_OnFaceRecogStep:
          m.kind = NOTIFY_STEP;
          break;
        default:
          m.kind = NOTIFY_STOP;
      }
    } else {
      m.enrolment = d.id < RECOG_CODE_OFFSET;
      m.kind = d.id % RECOG_CODE_OFFSET;
    }
    Json::Value v;
    EXPECT_TRUE(ParseJson(d.text, v)) << d.text.substr(0, 200);
    m.id = v["RETURNID"].asInt();
    m.desc = v["RETURNDESC"].asString();
    m.value = v["RETURNVALUE"].asString();
    return m;
  }
  // The next message; fails the test when none comes.
  Msg Next(int ms = 60000) {
    const size_t want = seen_ + 1;
    if (!PumpUntil([&] { return page_.got.size() >= want; }, ms)) {
      ADD_FAILURE() << "no message after " << seen_;
      return Msg{};
    }
    return Parse(page_.got[seen_++]);
  }
  // True when no further message arrives within `ms` of real time.
  bool Quiet(int ms = 300) {
    const size_t have = page_.got.size();
    PumpUntil([&] { return page_.got.size() > have; }, ms);
    return page_.got.size() == have;
  }
  static std::string Short(const Msg& m) {
    const char* kinds[4] = {"start", "state", "step", "stop"};
    std::string s = std::string(m.kind >= 0 && m.kind < 4 ? kinds[m.kind] : "?") + ":" + std::to_string(m.id);
    if (m.enrolment && m.kind == NOTIFY_STATE_CHANGE && (m.id == 40 || m.id == 41))
      s += ":" + std::to_string(FingerOfPrompt(m.desc));
    if (m.kind == NOTIFY_STEP) s += ":" + m.value;
    return s;
  }

  // Drives an enrolment: `answer` gives the answer to each first prompt of a finger
  // (0 continue, 1 decline); second prompts are confirmed. Returns the transcript.
  std::vector<std::string> DriveEnrolment(const std::function<int(int finger)>& answer, Msg* stop) {
    std::vector<std::string> got;
    for (;;) {
      Msg m = Next();
      if (m.kind < 0) break;
      EXPECT_TRUE(m.enrolment) << m.text;
      got.push_back(Short(m));
      if (m.kind == NOTIFY_STATE_CHANGE && m.id == 40) {
        const int f = FingerOfPrompt(m.desc);
        const int a = answer(f);
        if (a == 0 && f >= 1 && f <= 6) ShowFinger(kFinger[f - 1]);
        ctrl_->SetClickButtonValue(a);
      } else if (m.kind == NOTIFY_STATE_CHANGE && m.id == 41) {
        ctrl_->SetClickButtonValue(0);
      } else if (m.kind == NOTIFY_STOP) {
        if (stop) *stop = m;
        break;
      }
    }
    return got;
  }

  // The `kept` members of a finished enrolment's "RETURNVALUE", as the page's stored model
  // text; `returnValue` receives the "RETURNVALUE" as it came.
  std::string EnrolAndKeepModel(const std::vector<std::string>& kept = {"feature"},
                                std::string* returnValue = nullptr) {
    EXPECT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
    EXPECT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
    Msg stop;
    DriveEnrolment([](int) { return 0; }, &stop);
    EXPECT_EQ(stop.id, 0);
    Json::Value payload;
    EXPECT_TRUE(ParseJson(stop.value, payload));
    Json::Value model(Json::objectValue);
    for (const std::string& member : kept) {
      EXPECT_TRUE(payload.isMember(member)) << member;
      model[member] = payload[member];
    }
    if (returnValue) *returnValue = stop.value;
    return WriteCompactJson(model);
  }

  std::unique_ptr<platform::ScopedFakeClock> clock_;
  std::shared_ptr<digivas::sim::Transcript> transcript_ = std::make_shared<digivas::sim::Transcript>();
  std::vector<std::shared_ptr<digivas::sim::SimulatedReader>> readers_;
  FakePage page_;
  std::unique_ptr<CSentrovaCtrl> ctrl_;
  size_t seen_ = 0;
};

TEST_F(VeinMethods, EnrolsFourFingersWithADeclinedPlaceAndItsSubstitute) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  EXPECT_FALSE(ctrl_->HasShowVein());
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  Msg stop;
  auto got = DriveEnrolment([](int f) { return f == 2 ? 1 : 0; }, &stop);
  const std::vector<std::string> want = {"start:0",    "state:40:2", "state:30", "state:40:1", "state:41:1", "step:0:1",
                                         "state:40:3", "state:41:3", "step:0:3", "state:40:5", "state:41:5", "step:0:5",
                                         "state:40:6", "state:41:6", "step:0:6", "stop:0"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(page_.got.front().text, "{\"RETURNID\":0,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"开始指静脉建模\"}");
  EXPECT_EQ(stop.desc, "完成采集");
  EXPECT_EQ(stop.text.back(), '\n');
  EXPECT_EQ(stop.text.rfind("{\"RETURNDESC\":", 0), 0u);

  Json::Value payload, feature;
  ASSERT_TRUE(ParseJson(stop.value, payload));
  EXPECT_EQ(payload["algtype"].asInt(), 3);
  EXPECT_EQ(payload["len"].asInt(), 8928);
  EXPECT_EQ(payload["num"].asInt(), 1);
  EXPECT_EQ(payload["quality"].asInt(), 3);
  ASSERT_TRUE(payload["images"].isObject());
  ASSERT_TRUE(payload["feature"].isString());
  ASSERT_TRUE(ParseJson(payload["feature"].asString(), feature));
  std::vector<uint8_t> templates, images;
  ASSERT_TRUE(Base64DecodeStrict(feature["0"].asString(), templates));
  ASSERT_TRUE(Base64DecodeStrict(payload["images"]["0"].asString(), images));
  ASSERT_EQ(templates.size(), 8928u);
  ASSERT_EQ(images.size(), 921696u);
  EXPECT_EQ(KVL_CheckStruct(templates.data(), static_cast<int32_t>(templates.size())), 0);
  EXPECT_EQ(KVL_CheckStruct(images.data(), static_cast<int32_t>(images.size())), 0);
  // Two samples of fingers 1, 3, 5 and 6; none of the declined finger 2.
  const int counts[8] = {2, 0, 2, 0, 2, 2, 0, 0};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(templates[KVL_OFF_COUNTS + s], counts[s]) << "slot " << s + 1;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(templates.data()) + KVL_OFF_USER, 4), "0001");

  // The log holds lengths and codes, never a container or a picture.
  std::ifstream log(platform::ocxLogPath());
  std::string line;
  size_t longest = 0, lines = 0;
  const std::string piece = feature["0"].asString().substr(100, 40);
  while (std::getline(log, line)) {
    ++lines;
    longest = std::max(longest, line.size());
    EXPECT_EQ(line.find(piece), std::string::npos);
  }
  EXPECT_GT(lines, 10u);
  EXPECT_LT(longest, 200u);
}

TEST_F(VeinMethods, VerifiesAnEnrolledFingerAndRefusesAnotherIdentity) {
  const std::string model = EnrolAndKeepModel();
  seen_ = page_.got.size();

  // The enrolled left middle finger, placed anew.
  ShowFinger(kFinger[1], 3);
  ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", model), 0);
  Msg m = Next();
  EXPECT_EQ(Short(m), "start:0");
  EXPECT_FALSE(m.enrolment);
  EXPECT_EQ(m.desc, "开始指静脉认证");
  m = Next();
  EXPECT_EQ(m.text, "{\"RETURNID\":40,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"请放入手指，是否继续？\"}");
  ctrl_->SetClickButtonValue(0);
  m = Next();
  EXPECT_EQ(m.text, "{\"RETURNID\":0,\"RETURNVALUE\":\"0\",\"RETURNDESC\":\"您已成功采集手指,开始认证。\"}");
  m = Next();
  ASSERT_EQ(Short(m), "stop:0");
  EXPECT_EQ(m.desc, "完成认证");
  Json::Value payload, feature;
  ASSERT_TRUE(ParseJson(m.value, payload));
  std::vector<uint8_t> record, templates;
  ASSERT_TRUE(Base64DecodeStrict(payload["images"]["0"].asString(), record));
  ASSERT_EQ(record.size(), 19222u);
  EXPECT_EQ(record[KVL_AUTH_OFF_SLOT], 2);
  ASSERT_TRUE(ParseJson(payload["feature"].asString(), feature));
  ASSERT_TRUE(Base64DecodeStrict(feature["0"].asString(), templates));
  EXPECT_EQ(templates.size(), 8928u);
  // "update" says whether the library replaced a template (then "feature" must be stored).
  const bool replaced = (record[KVL_AUTH_OFF_SAMPLE] & KVL_AUTH_REPLACED) == KVL_AUTH_REPLACED;
  EXPECT_EQ(payload["update"].asInt(), replaced ? 1 : 0);

  // Someone else's finger.
  ShowFinger(kStranger);
  ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", model), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40");
  ctrl_->SetClickButtonValue(0);
  m = Next();
  EXPECT_EQ(m.text, "{\"RETURNID\":1,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"认证失败\"}");
  EXPECT_TRUE(Quiet());

  // No finger on the reader: a library result without a message of its own ends the
  // verification as a failure, without a state change.
  readers_[0]->setFingerState(KVL_FINGER_NONE);
  ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", model), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40");
  ctrl_->SetClickButtonValue(0);
  EXPECT_EQ(Short(Next()), "stop:1");
  EXPECT_TRUE(Quiet());
}

// The members docs/page-interface.md tells a page to keep of an enrolment's "RETURNVALUE"
// (its "kept member" table), as written there.
std::vector<std::string> KeptMembersOfTheReference() {
  std::ifstream doc(std::string(SENTROVA_SOURCE_DIR) + "/docs/page-interface.md");
  std::vector<std::string> members;
  std::string line;
  bool inTable = false;
  while (std::getline(doc, line)) {
    if (line.rfind("| kept member |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty() || line[0] != '|') break;
    if (line.rfind("|---", 0) == 0) continue;
    const size_t open = line.find('"'), close = line.find('"', open + 1);
    if (open != std::string::npos && close != std::string::npos)
      members.push_back(line.substr(open + 1, close - open - 1));
  }
  return members;
}

// The reference's advice taken literally: the page keeps what the reference says of the
// enrolment result and passes it back, and the finger verifies; the result as it came is
// refused, as the reference warns.
TEST_F(VeinMethods, TheModelTheReferenceSaysToKeepVerifies) {
  const std::vector<std::string> kept = KeptMembersOfTheReference();
  ASSERT_FALSE(kept.empty()) << "docs/page-interface.md names no kept member";
  std::string returnValue;
  const std::string keptText = EnrolAndKeepModel(kept, &returnValue);
  EXPECT_LT(keptText.size(), 16000u);  // the templates only, not the pictures

  EXPECT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", returnValue), 1);
  ShowFinger(kFinger[1], 3);
  ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", keptText), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40");
  ctrl_->SetClickButtonValue(0);
  EXPECT_EQ(Short(Next()), "step:0:0");
  const Msg result = Next();
  EXPECT_EQ(Short(result), "stop:0");
  EXPECT_EQ(result.desc, "完成认证");
  EXPECT_TRUE(Quiet());
}

TEST_F(VeinMethods, SecondSampleRetriesAndTheRestartRule) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  // A second sample that does not match the first is asked for again with RETURNID 41; when
  // it fails again the finger starts anew with RETURNID 40 (its first sample re-enrolled).
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  std::vector<std::string> got;
  auto step = [&](uint64_t finger, int answer) {
    Msg m = Next();
    got.push_back(Short(m));
    if (finger) ShowFinger(finger);
    ctrl_->SetClickButtonValue(answer);
  };
  got.push_back(Short(Next()));
  step(kFinger[1], 0);  // 40: the left middle finger
  step(kStranger, 0);   // 41: someone else's finger
  step(0, 1);           // 41 again; a decline at a second prompt still captures
  step(kFinger[1], 0);  // 40 again
  step(0, 0);           // 41
  got.push_back(Short(Next()));
  EXPECT_EQ(got, (std::vector<std::string>{"start:0", "state:40:2", "state:41:2", "state:41:2", "state:40:2",
                                           "state:41:2", "step:0:2"}));
  EXPECT_EQ(Short(Next()), "state:40:3");
  ASSERT_EQ(ctrl_->CloseVeinDev(), 0);
  EXPECT_EQ(Short(Next()), "stop:-3");

  // A failure more than 60000 ms after the start (or the last finished finger) makes the
  // next step ask with RETURNID 40 at once.
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  got.clear();
  got.push_back(Short(Next()));
  got.push_back(Short(Next()));
  ShowFinger(kFinger[1]);
  clock_->clock().advanceMillis(59000);  // still inside the prompt's own limit
  ctrl_->SetClickButtonValue(0);
  step(kStranger, 0);   // 41
  step(kFinger[1], 0);  // 40 at once
  step(0, 0);           // 41
  got.push_back(Short(Next()));
  EXPECT_EQ(got,
            (std::vector<std::string>{"start:0", "state:40:2", "state:41:2", "state:40:2", "state:41:2", "step:0:2"}));
}

TEST_F(VeinMethods, DeclinesAndTimeLimits) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  // Verification declined at its prompt.
  {
    void* t = nullptr;
    void* i = nullptr;
    int32_t ts = 0, is = 0;
    const bool fingers[8] = {true, true, true, true, true, true, false, false};
    ASSERT_EQ(KVL_SetStruct(&t, &ts, &i, &is, fingers, 2), 0);
    const std::string b = Base64Encode(static_cast<uint8_t*>(t), static_cast<size_t>(ts));
    KVL_ReleaseStruct(t, i);
    const std::string model = "{\"feature\":\"{\\\"0\\\":\\\"" + b + "\\\"}\"}";
    ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "u", "1", model), 0);
    EXPECT_EQ(Short(Next()), "start:0");
    EXPECT_EQ(Short(Next()), "state:40");
    ctrl_->SetClickButtonValue(1);
    EXPECT_EQ(Short(Next()), "state:30");
    Msg m = Next();
    EXPECT_EQ(m.text, "{\"RETURNID\":-1,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"终止认证\"}");
    // No answer until the time limit.
    ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "u", "1", model), 0);
    EXPECT_EQ(Short(Next()), "start:0");
    EXPECT_EQ(Short(Next()), "state:40");
    clock_->clock().advanceMillis(59000);
    EXPECT_TRUE(Quiet(100));
    clock_->clock().advanceMillis(1001);
    m = Next();
    EXPECT_EQ(m.text, "{\"RETURNID\":-100,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"确认超时\"}");
    EXPECT_FALSE(m.enrolment);
  }
  // Enrolment: no answer to the second prompt.
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "u", "1"), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40:2");
  ctrl_->SetClickButtonValue(0);
  EXPECT_EQ(Short(Next()), "state:41:2");
  clock_->clock().advanceMillis(60001);
  EXPECT_EQ(Next().text, "{\"RETURNID\":-100,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"确认超时\"}");
  EXPECT_TRUE(Quiet());
}

TEST_F(VeinMethods, EveryPlaceDeclinedStillEndsWithOneStop) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  Msg stop;
  auto got = DriveEnrolment([](int) { return 1; }, &stop);
  const std::vector<std::string> want = {"start:0",    "state:40:2", "state:30",   "state:40:1", "state:30",
                                         "state:40:4", "state:30",   "state:40:3", "state:30",   "state:40:5",
                                         "state:30",   "state:40:6", "state:30",   "stop:-1"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(stop.text, "{\"RETURNID\":-1,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"终止建模\"}");
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(ctrl_->Vein().model()->threadExit());
}

TEST_F(VeinMethods, UnpluggedReaderEndsTheEnrolment) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40:2");
  digivas::sim::Faults f;
  f.deadControl = true;
  readers_[0]->setFaults(f);
  const int64_t t0 = clock_->clock().nowMicros();
  ctrl_->SetClickButtonValue(0);
  EXPECT_EQ(Next().text, "{\"RETURNID\":-13,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"设备连接状态异常\"}");
  // Given up after the first state read that ran into its 10 s control time-out (with the
  // capture's first second and its LED signal, which times out too).
  EXPECT_LE(clock_->clock().nowMicros() - t0, int64_t(21) * 1000 * 1000);
  EXPECT_TRUE(Quiet());
  // A new request on a reader that does not answer is refused at once.
  EXPECT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 1);
}

TEST_F(VeinMethods, CloseDuringAPromptStopsAtOnceAndCapturesNothing) {
  for (int prompt : {40, 41}) {
    SCOPED_TRACE(prompt);
    ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
    ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
    EXPECT_EQ(Short(Next()), "start:0");
    EXPECT_EQ(Short(Next()), "state:40:2");
    if (prompt == 41) {
      ctrl_->SetClickButtonValue(0);
      EXPECT_EQ(Short(Next()), "state:41:2");
    }
    const uint64_t pictures = readers_[0]->picturesTaken();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(ctrl_->VeinOpened());
    // The worker has ended before the reader was closed, and took no picture after the stop.
    EXPECT_FALSE(ctrl_->Vein().model()->workerRunning());
    EXPECT_EQ(readers_[0]->picturesTaken(), pictures);
    EXPECT_EQ(Next().text, "{\"RETURNID\":-3,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"终止建模\"}");
    EXPECT_TRUE(Quiet());
  }
}

TEST_F(VeinMethods, SuspendStopsBothWorkersAndResumeReopensInOwnWindowMode) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40:2");
  EXPECT_EQ(ctrl_->OnPowerBroadcast(PBT_APMQUERYSUSPEND), BROADCAST_QUERY_DENY);
  EXPECT_EQ(ctrl_->OnPowerBroadcast(PBT_APMSUSPEND), 1);
  EXPECT_FALSE(ctrl_->VeinOpened());
  EXPECT_FALSE(ctrl_->Vein().model()->workerRunning());
  EXPECT_EQ(Next().text, "{\"RETURNID\":-3,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"终止建模\"}");
  EXPECT_EQ(ctrl_->OnPowerBroadcast(PBT_APMRESUMESUSPEND), 1);
  EXPECT_TRUE(ctrl_->VeinOpened());
  EXPECT_TRUE(ctrl_->HasShowVein());
  // Own-window mode: the page's "callbackfunction" gets codes 0..3 and 10..13.
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  ASSERT_TRUE(PumpUntil([&] { return page_.got.size() >= seen_ + 2; }));
  EXPECT_EQ(page_.got[seen_].how, "script");
  EXPECT_EQ(page_.got[seen_].id, 0);
  EXPECT_EQ(page_.got[seen_ + 1].id, 1);
  seen_ += 2;
  ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "u", "1", "{\"feature\":\"{}\"}"), 1);  // no templates
  EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
  EXPECT_FALSE(ctrl_->HasShowVein());
  // Routing follows the flags when a message is handled: the stop comes after the close.
  ASSERT_TRUE(PumpUntil([&] { return page_.got.size() >= seen_ + 1; }));
  EXPECT_EQ(page_.got[seen_].how, "event");
  EXPECT_EQ(page_.got[seen_].id, DISPID_OnFaceModelStop);
}

TEST_F(VeinMethods, MethodRefusalsTable) {
  // Reader closed.
  EXPECT_EQ(ctrl_->SendVeinModelRequest(60, 4, "u", "1"), -1);
  EXPECT_EQ(ctrl_->SendVeinRecogRequest(60, "u", "1", "{}"), -1);
  EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
  EXPECT_FALSE(ctrl_->VeinOpened());
  // Opened with a window: events; a second open with lClient 0 changes nothing.
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  EXPECT_EQ(ctrl_->OpenVeinDev(0, 0), 0);
  EXPECT_FALSE(ctrl_->HasShowVein());
  // A second enrolment while the first waits at a prompt is refused and does not disturb it.
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "a\"b", "1"), 0);  // a quote in the name is fine
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40:2");
  EXPECT_EQ(ctrl_->Vein().model()->userName(), "a\"b");
  EXPECT_EQ(ctrl_->SendVeinModelRequest(60, 4, "u", "1"), 1);
  // SetClickButtonValue answers both workflows: 0 continue, any other value decline.
  ctrl_->Vein().model()->setClickValue(0);
  EXPECT_TRUE(Quiet(100));
  struct Answer {
    int32_t value, stored;
  } answers[] = {{5, -1}, {0, 1}, {-1, -1}};
  FingerRecog* recog = ctrl_->Vein().recog();
  for (const Answer& a : answers) {
    recog->setClickValue(0);
    ctrl_->Vein().SetClickButtonValue(a.value);
    EXPECT_EQ(recog->clickValue(), a.stored) << a.value;
  }
  // The last answer (-1) declined the waiting enrolment's first prompt.
  EXPECT_EQ(Short(Next()), "state:30");
  EXPECT_EQ(Short(Next()), "state:40:1");
  // Verification requests with unusable models.
  const char* models[] = {"",
                          "not json",
                          "{\"feature\":5}",
                          "{\"feature\":\"{}\"}",
                          "{\"feature\":\"{\\\"0\\\":\\\"QUJD\\\"}\"}",
                          "{\"images\":\"{}\"}"};
  for (const char* model : models) EXPECT_EQ(ctrl_->SendVeinRecogRequest(60, "u", "1", model), 1) << model;
  EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
}

TEST_F(VeinMethods, OpenPicksTheLastReaderAndFailsWithoutOne) {
  readers_.push_back(MakeReader(1));
  InstallReaders();
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  bool openedOne = false;
  for (const auto& r : transcript_->records())
    if (r.event == digivas::sim::Event::Open) openedOne = r.device == 1;
  EXPECT_TRUE(openedOne);
  EXPECT_EQ(ctrl_->CloseVeinDev(), 0);

  readers_.clear();
  InstallReaders();
  CSentrovaCtrl fresh;
  // No reader: the failure points to the reader probe, once (log and standard error).
  testing::internal::CaptureStderr();
  EXPECT_EQ(fresh.OpenVeinDev(0, 0), -1);
  EXPECT_EQ(fresh.OpenVeinDev(0, 0), -1);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string hint =
      "OpenVeinDev: no finger-vein reader was found; run vein_reader_probe to see which USB ids are searched, what "
      "is found and why a reader does not open\n";
  EXPECT_EQ(said, hint);
  {
    std::ifstream log(platform::ocxLogPath());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const size_t first = text.find(hint);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(hint, first + 1), std::string::npos);
  }
  EXPECT_FALSE(fresh.VeinOpened());
  EXPECT_FALSE(fresh.HasShowVein());
  EXPECT_EQ(fresh.Vein().model(), nullptr);
  EXPECT_EQ(fresh.Vein().recog(), nullptr);
  EXPECT_EQ(fresh.SendVeinModelRequest(60, 4, "u", "1"), -1);

  // A reader is attached, but the key setting is malformed: the reader is not opened.
  kvlLib_Free();  // the device object made above knows no reader
  readers_ = {MakeReader(1)};
  InstallReaders();
  ::setenv("SENTROVA_VEIN_KEY", "not-a-key", 1);
  EXPECT_EQ(fresh.OpenVeinDev(0, 0), -1);
  EXPECT_FALSE(fresh.VeinOpened());
  ::unsetenv("SENTROVA_VEIN_KEY");
  EXPECT_EQ(fresh.OpenVeinDev(0, 0), 0);
  EXPECT_EQ(fresh.CloseVeinDev(), 0);
}

}  // namespace

namespace {

TEST_F(VeinMethods, EnrolmentAndVerificationRunSideBySideAndOneClickAnswersBoth) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(Short(Next()), "state:40:2");
  // A model with no sample stored: the library refuses it after the prompt (no match possible).
  void* t = nullptr;
  void* i = nullptr;
  int32_t ts = 0, is = 0;
  const bool fingers[8] = {true, true, true, true, true, true, false, false};
  ASSERT_EQ(KVL_SetStruct(&t, &ts, &i, &is, fingers, 2), 0);
  const std::string model =
      "{\"feature\":\"{\\\"0\\\":\\\"" + Base64Encode(static_cast<uint8_t*>(t), static_cast<size_t>(ts)) + "\\\"}\"}";
  KVL_ReleaseStruct(t, i);
  ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", model), 0);
  Msg a = Next(), b = Next();
  EXPECT_EQ(Short(a) + " " + Short(b), "start:0 state:40");
  EXPECT_FALSE(a.enrolment);
  // One answer releases both prompts; the two captures take turns in the library.
  ctrl_->SetClickButtonValue(0);
  std::vector<std::string> enrol, recog;
  while (enrol.size() < 1 || recog.size() < 1) {
    Msg m = Next();
    if (m.kind < 0) break;
    (m.enrolment ? enrol : recog).push_back(Short(m));
  }
  EXPECT_EQ(enrol, std::vector<std::string>{"state:41:2"});
  EXPECT_EQ(recog, std::vector<std::string>{"stop:1"});
  EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
  EXPECT_EQ(Short(Next()), "stop:-3");
  EXPECT_TRUE(Quiet());
}

}  // namespace

namespace {

// A default template set as the page's stored model: empty, or with one (blank) sample of
// the left index finger, which the library captures for.
std::string EmptyModel(bool oneSample = false) {
  void* t = nullptr;
  void* i = nullptr;
  int32_t ts = 0, is = 0;
  const bool fingers[8] = {true, true, true, true, true, true, false, false};
  EXPECT_EQ(KVL_SetStruct(&t, &ts, &i, &is, fingers, 2), 0);
  if (oneSample) {
    static_cast<uint8_t*>(t)[KVL_OFF_COUNTS] = 1;
    static_cast<uint8_t*>(t)[56 + 1] = 1;  // the first entry (offset 56) holds sample 1
  }
  const std::string model =
      "{\"feature\":\"{\\\"0\\\":\\\"" + Base64Encode(static_cast<uint8_t*>(t), static_cast<size_t>(ts)) + "\\\"}\"}";
  KVL_ReleaseStruct(t, i);
  return model;
}

// A library operation that fails by throwing, as any step of a worker might.
int32_t ThrowingEnroll(void*, void*, int32_t*, const uint8_t*, int32_t, int32_t, int32_t, bool*, T_INFO, int32_t) {
  throw std::runtime_error("enrolment failed");
}
int32_t ThrowingAuthentication(int32_t*, uint8_t*, int32_t*, void*, int32_t, bool, bool*, T_INFO) {
  throw std::bad_alloc();
}

TEST_F(VeinMethods, AnExceptionInAWorkerEndsItWithOneStopMessage) {
  struct Restore {
    ~Restore() { vein::LibraryCalls() = vein::WorkerCalls{}; }
  } restore;
  vein::LibraryCalls().enroll = &ThrowingEnroll;
  vein::LibraryCalls().authenticate = &ThrowingAuthentication;
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  for (bool enrolment : {true, false}) {
    SCOPED_TRACE(enrolment ? "enrolment" : "verification");
    ASSERT_EQ(enrolment ? ctrl_->SendVeinModelRequest(60, 4, "user", "0001")
                        : ctrl_->SendVeinRecogRequest(60, "user", "0001", EmptyModel()),
              0);
    EXPECT_EQ(Short(Next()), "start:0");
    EXPECT_EQ(Short(Next()).substr(0, 8), "state:40");
    ctrl_->SetClickButtonValue(0);
    const Msg stop = Next();
    EXPECT_EQ(stop.enrolment, enrolment);
    EXPECT_EQ(stop.text, enrolment ? "{\"RETURNID\":-3,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"终止建模\"}"
                                   : "{\"RETURNID\":-3,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"终止认证\"}");
    EXPECT_TRUE(Quiet());
  }
  // Both workflows are free again.
  EXPECT_TRUE(ctrl_->Vein().model()->threadExit());
  EXPECT_TRUE(ctrl_->Vein().recog()->threadExit());
  vein::LibraryCalls() = vein::WorkerCalls{};
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  EXPECT_EQ(Short(Next()), "start:0");
  EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
}

}  // namespace

namespace {

// While one workflow is inside a capture (holding the library lock), a request of the other
// kind is served at once: making, checking and freeing containers waits for no capture.
TEST_F(VeinMethods, ARequestDoesNotWaitForTheOtherWorkflowsCapture) {
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  const std::string model = EmptyModel(true);
  for (bool enrolmentCaptures : {true, false}) {
    SCOPED_TRACE(enrolmentCaptures ? "enrolment captures" : "verification captures");
    // The capturing worker stops in its first wait of the capture, on the fake clock.
    clock_->clock().setAutoAdvance(false);
    ASSERT_EQ(enrolmentCaptures ? ctrl_->SendVeinModelRequest(60, 4, "user", "0001")
                                : ctrl_->SendVeinRecogRequest(60, "user", "0001", model),
              0);
    EXPECT_EQ(Short(Next()), "start:0");
    EXPECT_EQ(Short(Next()).substr(0, 8), "state:40");
    ctrl_->SetClickButtonValue(0);
    ASSERT_TRUE(PumpUntil([&] { return clock_->clock().sleepers() > 0; }, 10000));
    // Should the request wait for the capture after all, the capture is let go after a while.
    std::atomic<bool> served{false}, rescued{false};
    std::thread rescue([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!served && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!served) {
        rescued = true;
        clock_->clock().setAutoAdvance(true);
      }
    });
    const int32_t r = enrolmentCaptures ? ctrl_->SendVeinRecogRequest(60, "user", "0001", model)
                                        : ctrl_->SendVeinModelRequest(60, 4, "user", "0001");
    served = true;
    rescue.join();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(rescued) << "the request waited for the other workflow's capture";
    clock_->clock().setAutoAdvance(true);
    EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
    while (!Quiet(100)) {
    }
    seen_ = page_.got.size();  // both workflows' messages of this round are through
    ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  }
}

}  // namespace

namespace {

// A verification on a reader that stops answering ends with the device's fault, as the
// enrolment does, never with the "认证失败" a stranger's finger gets: whether the control
// transfers run into their time-outs (a hung reader, given up after the first one on the
// fake clock) or fail at once (a reader gone from the bus).
TEST_F(VeinMethods, UnpluggedReaderEndsAVerificationWithTheDeviceFault) {
  struct Case {
    const char* name;
    bool deadControl;    // every control transfer runs into its time-out
    bool unplugged;      // the reader is closed under the capture: every export fails at once
    int64_t maxSeconds;  // on the fake clock, from the answer to the stop message
  } cases[] = {{"hung reader", true, false, 21}, {"reader gone", false, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
    ASSERT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", EmptyModel(true)), 0);
    EXPECT_EQ(Short(Next()), "start:0");
    EXPECT_EQ(Short(Next()), "state:40");
    digivas::sim::Faults f;
    f.deadControl = c.deadControl;
    readers_[0]->setFaults(f);
    if (c.unplugged) kvlLib_Close();
    const int64_t t0 = clock_->clock().nowMicros();
    ctrl_->SetClickButtonValue(0);
    EXPECT_EQ(Next().text, "{\"RETURNID\":-13,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"设备连接状态异常\"}");
    EXPECT_LE(clock_->clock().nowMicros() - t0, c.maxSeconds * 1000 * 1000);
    EXPECT_TRUE(Quiet());
    // A new verification on that reader is refused at once.
    EXPECT_EQ(ctrl_->SendVeinRecogRequest(60, "user", "0001", EmptyModel(true)), 1);
    EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
    readers_[0]->setFaults(digivas::sim::Faults{});
  }
}

}  // namespace
