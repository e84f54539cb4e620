// Many short finger-vein requests on the simulated reader, each stopped at a different
// moment: the reader closed at a prompt or during a capture, the request answered to its
// end, an enrolment and a verification side by side, the control destroyed while a request
// runs. Whatever the moment, every accepted request ends in exactly one stop message, and
// nothing is left running. The moments come from a fixed seed (printed; SENTROVA_STRESS_SEED
// sets another); time is the fake clock's.
// The ThreadSanitizer build runs this suite too.
//
// SENTROVA_STRESS_CYCLES sets the number of cycles (a long run: 1000).
#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Digivas.h"
#include "SentrovaCtrl.h"
#include "stress_cycles.h"
#include "json_text.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/window.h"
#include "reader.h"
#include "sim/sim_reader.h"
#include "synth_finger.h"

using namespace sentrova;

namespace {

// A finger whose first pose the library enrols and verifies cleanly.
constexpr uint64_t kFinger = 42009;

struct Page : EventSink {
  struct Got {
    int32_t dispid;
    std::string text;
  };
  std::vector<Got> got;
  void OnEvent(int32_t dispid, const char*, const std::string& param) override { got.push_back({dispid, param}); }
  int count(int32_t dispid) const {
    int n = 0;
    for (const auto& g : got) n += g.dispid == dispid;
    return n;
  }
};

class VeinStress : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string log = platform::stateDir() + "/vein_stress_" + std::to_string(::getpid()) + ".log";
    ::setenv("SENTROVA_OCX_LOG", log.c_str(), 1);
    ReleaseLogFile();
    kvlLib_Free();
    kvlLib_SetAbort(0);
    reader_ = std::make_shared<digivas::sim::SimulatedReader>(
        digivas::sim::ReaderConfig{}, std::make_unique<digivas::synth::SynthFingerSource>(kFinger));
    reader_->setFingerState(KVL_FINGER_PLACED);
    auto readers = std::vector<std::shared_ptr<digivas::sim::SimulatedReader>>{reader_};
    auto transcript = std::make_shared<digivas::sim::Transcript>();
    digivas::setHostFactory(
        [readers, transcript] { return std::make_unique<digivas::sim::SimulatedHost>(readers, transcript); });
  }
  void TearDown() override {
    ctrl_.reset();
    ::unlink(platform::ocxLogPath().c_str());
    kvlLib_Free();
    kvlLib_SetAbort(0);
    digivas::setHostFactory({});
  }
  void MakeControl() {
    ctrl_ = std::make_unique<CSentrovaCtrl>();
    ASSERT_EQ(ctrl_->CreateControlWindow(), 0);
    page_ = Page{};
    seen_ = 0;
    ctrl_->SetEventSink(&page_);
  }
  // Pumps the page's messages until `pred` holds; false after 60 s of real time.
  bool PumpUntil(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      ctrl_->PumpMessages();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      platform::waitForMessage(ctrl_->Window(), 10);
    }
  }
  // Answers the prompts that arrived since the last call with `answer`; true when any did.
  bool AnswerPrompts(const std::function<int()>& answer) {
    bool any = false;
    for (; seen_ < page_.got.size(); ++seen_) {
      const auto& g = page_.got[seen_];
      const bool state = g.dispid == DISPID_OnFaceModelStateChange || g.dispid == DISPID_OnFaceRecogStateChange;
      if (!state) continue;
      Json::Value v;
      if (!ParseJson(g.text, v)) continue;
      const int id = v["RETURNID"].asInt();
      if (id == 40 || id == 41) {
        ctrl_->SetClickButtonValue(answer());
        any = true;
      }
    }
    return any;
  }
  // Runs every request to its end, always answering "continue".
  bool RunToEnd(int wantModel, int wantRecog) {
    return PumpUntil([&] {
      AnswerPrompts([] { return 0; });
      return page_.count(DISPID_OnFaceModelStop) >= wantModel && page_.count(DISPID_OnFaceRecogStop) >= wantRecog;
    });
  }

  std::shared_ptr<digivas::sim::SimulatedReader> reader_;
  platform::ScopedFakeClock clock_;
  Page page_;
  size_t seen_ = 0;
  std::unique_ptr<CSentrovaCtrl> ctrl_;
};

TEST_F(VeinStress, EveryRequestEndsInExactlyOneStop) {
  // A stored model for the verifications: one enrolment run to its end.
  MakeControl();
  ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
  ASSERT_EQ(ctrl_->SendVeinModelRequest(60, 4, "user", "0001"), 0);
  ASSERT_TRUE(RunToEnd(1, 0));
  Json::Value stop, payload;
  for (const auto& g : page_.got) {
    if (g.dispid == DISPID_OnFaceModelStop) {
      ASSERT_TRUE(ParseJson(g.text, stop));
    }
  }
  ASSERT_EQ(stop["RETURNID"].asInt(), 0);
  ASSERT_TRUE(ParseJson(stop["RETURNVALUE"].asString(), payload));
  Json::Value model(Json::objectValue);
  model["feature"] = payload["feature"];
  const std::string stored = WriteCompactJson(model);

  // Each cycle's choices come from the seed and the cycle alone (slots 0 to 2), and the
  // answer to each prompt from the seed, the cycle and the prompt's number: how the threads
  // run never shifts the sequence.
  const uint32_t seed = stress::SeedToUse("VeinStress", 20261226);
  const int cycles = stress::CyclesToRun(30);
  int requests = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " of seed " + std::to_string(seed));
    int slot = 0, prompt = 0;
    auto pick = [&](int n) { return stress::Choice(seed, cycle, slot++, n); };
    auto pickAnswer = [&] { return stress::Choice(seed, cycle, 1000 + prompt++, 3) == 0 ? 1 : 0; };
    if (!ctrl_) MakeControl();
    if (!ctrl_->VeinOpened()) {
      ASSERT_EQ(ctrl_->OpenVeinDev(1, 0), 0);
    }
    AnswerPrompts([] { return 0; });  // nothing is left unanswered from before
    const int modelBefore = page_.count(DISPID_OnFaceModelStop);
    const int recogBefore = page_.count(DISPID_OnFaceRecogStop);
    // 0 enrolment, 1 verification, 2 both side by side.
    const int kind = pick(3);
    int wantModel = 0, wantRecog = 0;
    if (kind != 1) wantModel += ctrl_->SendVeinModelRequest(60, 4, "user", "0001") == 0;
    if (kind != 0) wantRecog += ctrl_->SendVeinRecogRequest(60, "user", "0001", stored) == 0;
    ASSERT_EQ(wantModel + wantRecog, kind == 2 ? 2 : 1) << "a request was refused";
    requests += wantModel + wantRecog;
    // A few prompts answered at random (at most three declines, so an enrolment always
    // keeps a finger place to end on).
    for (int answers = pick(4); answers > 0;) {
      if (!PumpUntil([&] {
            return AnswerPrompts(pickAnswer) || (page_.count(DISPID_OnFaceModelStop) >= modelBefore + wantModel &&
                                                 page_.count(DISPID_OnFaceRecogStop) >= recogBefore + wantRecog);
          }))
        break;
      --answers;
    }
    // 0-5 close the reader, 6-7 answer to the end, 8 destroy the control with the request running.
    const int how = pick(9);
    if (how == 8) {
      ctrl_.reset();
      continue;
    }
    if (how <= 5) {
      EXPECT_EQ(ctrl_->CloseVeinDev(), 0);
    }
    ASSERT_TRUE(RunToEnd(modelBefore + wantModel, recogBefore + wantRecog));
    stress::ExpectExactStops(
        *ctrl_, [&](int32_t d) { return page_.count(d); }, modelBefore + wantModel, recogBefore + wantRecog);
  }
  EXPECT_GT(requests, cycles);
}

}  // namespace
