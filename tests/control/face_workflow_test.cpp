// The face workflows on a scripted pipeline and a scripted matching engine: message
// transcripts, the verdict, the templates text and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base64.h"
#include "face/face_business.h"
#include "face_texts.h"
#include "json_text.h"
#include "messages.h"
#include "platform/clock.h"

using namespace sentrova;

namespace {

// ---- scripted engine: a record is {0, L=1, id}; scores come from a table of id pairs ----
constexpr int32_t kFeatLen = 64;
std::map<std::pair<int, int>, float> g_scores;  // (template id, probe id) -> score
std::atomic<bool> g_engineReady{true};

int32_t fLen() { return kFeatLen; }
int32_t fScore(float* s, const uint8_t* a, const uint8_t* b) {
  auto it = g_scores.find({a[5], b[5]});
  if (it == g_scores.end()) return -3;
  *s = it->second;
  return 0;
}
int32_t fCompress(const float* f, uint8_t* rec) {
  rec[0] = 0;
  int32_t one = 1;
  std::memcpy(rec + 1, &one, 4);
  rec[5] = static_cast<uint8_t>(f[0]);
  return 0;
}
int32_t fFloats() { return 4; }
bool fReady() { return g_engineReady; }

FeatureBuffer record(int id, size_t room = 8 * kFeatLen) {
  FeatureBuffer b(room, 0);
  int32_t one = 1;
  std::memcpy(b.data() + 1, &one, 4);
  b[5] = static_cast<uint8_t>(id);
  return b;
}

std::string b64(const FeatureBuffer& rec) { return Base64Encode(rec.data(), 6); }

// ---- scripted owner: each pass takes the next step of a script ----
struct Step {
  int code = 0;          // 0: the frame is used
  int liveVerdict = -1;  // in the liveness phase: -1 undecided, 0 live, 1 not live
  int64_t takesMs = 10;  // the pass's duration on the fake clock
};

struct ScriptedOwner : FaceOwner {
  platform::WindowId window = 0;
  std::atomic<bool> cameraOpen{true};
  std::deque<Step> script;
  Step fallback;  // after the script ends
  int nextProbeId = 10;
  int refId = 99;
  std::function<void()> onPass;
  std::mutex mu;

  platform::WindowId NotifyWindow() override { return window; }
  bool VisCameraOpened() override { return cameraOpen; }
  int32_t NirCameraIndex() override { return -1; }
  bool StillCameraUsable() override { return false; }
  FacePass GrabStillFrame(const PassRequest&, PassScratch&) override { return PassState(FaceState::kCameraFault); }
  std::vector<uint8_t> EncodeJpeg(const cv::Mat& m) override {
    return m.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
  }
  FacePass ProcessVisFrame(const PassRequest& req, PassScratch&) override {
    Step s;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!script.empty()) {
        s = script.front();
        script.pop_front();
      } else {
        s = fallback;
      }
    }
    if (onPass) onPass();
    platform::sleepMillis(s.takesMs);
    if (s.code != 0) return PassState(static_cast<FaceState>(s.code));
    FacePass pass;
    if (!req.templatesFull) {
      pass.feature = record(nextProbeId++);
      pass.facePicture = cv::Mat(441, 358, CV_8UC3, cv::Scalar(1, 2, 3));
      return pass;
    }
    // Liveness phase.
    pass.livePictures[0] = cv::Mat(480, 640, CV_8UC3, cv::Scalar(0));
    pass.livePictures[1] = cv::Mat(480, 640, CV_8UC3, cv::Scalar(0));
    if (req.detLevel == 0 || s.liveVerdict == 0) {
      pass.live = LiveVerdict::kLive;
    } else if (s.liveVerdict == -1) {
      pass.live = LiveVerdict::kUndecided;
      pass.state = FaceState::kLivenessRunning;
      return pass;
    } else {
      pass.live = LiveVerdict::kNotLive;
    }
    pass.feature = record(refId);
    return pass;
  }
};

struct Msg {
  uint32_t id;
  int kind;
  std::string text;
};

class FaceWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    FaceEngine e{fLen, fScore, fCompress, fFloats, fReady};
    SetFaceEngine(&e);
    g_scores.clear();
    g_engineReady = true;
    owner.window = platform::createWindow([this](platform::Message& m) {
      msgs.push_back({m.id, static_cast<int>(m.wParam), m.text ? *m.text : std::string()});
      return 1;
    });
  }
  void TearDown() override {
    platform::destroyWindow(owner.window);
    SetFaceEngine(nullptr);
  }
  // Waits for the worker to end and collects what it posted.
  void finish(FaceBusiness& w) {
    w.WaitForWorker();
    platform::pumpMessages(owner.window);
  }
  int stops() const {
    int n = 0;
    for (const auto& m : msgs) n += m.kind == NOTIFY_STOP;
    return n;
  }
  static Json::Value parse(const std::string& t) {
    Json::Value v;
    EXPECT_TRUE(ParseJson(t, v)) << t;
    return v;
  }
  platform::ScopedFakeClock clock;
  ScriptedOwner owner;
  std::vector<Msg> msgs;
};

TEST_F(FaceWorkflow, EnrolmentAtLevelZeroPostsStartThreeStepsAndResult) {
  FaceModel model(60, 3, &owner);
  owner.script = {{}, {7}, {}, {}, {}};
  ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":60,\"modelFeatNum\":3}", 0.82f, 0), 0);
  finish(model);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].kind, NOTIFY_START);
  EXPECT_EQ(msgs[0].id, WM_MODEL_NOTIFY);
  EXPECT_EQ(msgs[0].text,
            std::string("{\"RETURNID\":0,\"RETURNVALUE\":\"\",\"RETURNDESC\":\"") + kFaceModelStart.gbk + "\"}");
  EXPECT_EQ(msgs[1].kind, NOTIFY_STEP);
  EXPECT_EQ(msgs[2].kind, NOTIFY_STATE_CHANGE);
  EXPECT_EQ(msgs[2].text, FixedMessage(7, kFaceStateTexts[6].gbk));
  EXPECT_EQ(msgs[3].kind, NOTIFY_STEP);
  EXPECT_EQ(msgs[4].kind, NOTIFY_STEP);
  ASSERT_EQ(msgs[5].kind, NOTIFY_STOP);
  // The step message: one feature and one picture, nested texts with their newlines.
  Json::Value step = parse(msgs[1].text), vis = parse(step["VIS"].asString());
  EXPECT_EQ(step["RETURNDESC"].asString(), kNewTemplate.gbk);
  EXPECT_EQ(vis["num"].asInt(), 1);
  EXPECT_EQ(vis["size"].asInt(), 4);
  EXPECT_EQ(parse(vis["feature"].asString())["0"].asString(), b64(record(10)));
  EXPECT_EQ(parse(vis["images"].asString())["0"].asString(),
            Base64Encode(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  // The result.
  const std::string& r = msgs[5].text;
  EXPECT_EQ(r.back(), '\n');
  EXPECT_EQ(r.rfind("{\"RETURNDESC\":\"", 0), 0u);
  Json::Value res = parse(r), tpl = parse(res["VIS"].asString()), feat = parse(tpl["feature"].asString());
  EXPECT_EQ(res["RETURNID"].asInt(), 0);
  EXPECT_EQ(res["live"].asInt(), 0);
  EXPECT_EQ(res["livenum"].asInt(), 2);
  EXPECT_EQ(tpl["num"].asInt(), 3);
  EXPECT_EQ(tpl["len"].asInt(), kFeatLen);
  EXPECT_EQ(feat.getMemberNames(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(feat["2"].asString(), b64(record(12)));
  EXPECT_TRUE(model.threadExit());
}

TEST_F(FaceWorkflow, TimeLimitBeforeAndAfterTheFeatures) {
  {
    FaceModel model(60, 3, &owner);
    owner.fallback = {1, -1, 400};  // no face, 0.4 s a pass
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":2,\"modelFeatNum\":3}", 0.82f, 1), 0);
    finish(model);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.back().text, FixedMessage(-1, kTimeout.gbk));
    EXPECT_EQ(stops(), 1);
  }
  msgs.clear();
  {
    FaceModel model(60, 1, &owner);
    owner.script = {{}};
    owner.fallback = {0, -1, 400};  // liveness never decides
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":2,\"modelFeatNum\":1}", 0.82f, 1), 0);
    finish(model);
    EXPECT_EQ(stops(), 1);
    Json::Value res = parse(msgs.back().text);
    EXPECT_EQ(res["RETURNID"].asInt(), 0);
    EXPECT_EQ(res["live"].asInt(), 2);
  }
  msgs.clear();
  {
    // A negative feature count is never reached: good frames are collected, one step message
    // each, until the time is up, and the request ends with the timeout message.
    FaceModel model(60, 3, &owner);
    owner.fallback = {0, -1, 200};
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":2,\"modelFeatNum\":-1}", 0.82f, 0), 0);
    finish(model);
    EXPECT_EQ(stops(), 1);
    EXPECT_EQ(msgs.back().text, FixedMessage(-1, kTimeout.gbk));
    EXPECT_GT(msgs.size(), 5u);  // start, steps beyond any small count, stop
    EXPECT_GT(model.Collected().size(), 3u);
  }
  msgs.clear();
  {
    // A negative time limit ends the request before any frame.
    FaceModel model(60, 1, &owner);
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":-1,\"modelFeatNum\":1}", 0.82f, 0), 0);
    finish(model);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].text, FixedMessage(-1, kTimeout.gbk));
  }
}

// A request that never reaches its count (a negative one) runs to its time limit with one step
// message per template, but keeps only the newest kMaxKeptTemplates of them: its memory is
// bounded however long it runs.
TEST_F(FaceWorkflow, NeverEndingEnrolmentKeepsABoundedNumberOfTemplates) {
  FaceModel model(60, 3, &owner);
  owner.fallback = {0, -1, 100};  // every frame a template, 0.1 s a pass
  ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":120,\"modelFeatNum\":-1}", 0.82f, 0), 0);
  finish(model);
  int steps = 0;
  for (const auto& m : msgs) steps += m.kind == NOTIFY_STEP;
  EXPECT_EQ(msgs.back().text, FixedMessage(-1, kTimeout.gbk));
  EXPECT_EQ(stops(), 1);
  EXPECT_GT(steps, 1000);  // 120 s of passes
  ASSERT_EQ(model.Collected().size(), kMaxKeptTemplates);
  // The newest: the last step's template is the last one kept, and they follow in order.
  const int last = 10 + steps - 1;
  EXPECT_EQ(model.Collected().back()[5], static_cast<uint8_t>(last));
  EXPECT_EQ(model.Collected().front()[5], static_cast<uint8_t>(last - static_cast<int>(kMaxKeptTemplates) + 1));
  // A count beyond the bound is still reached: it counts the templates taken, not those kept.
  msgs.clear();
  owner.nextProbeId = 10;
  FaceModel many(60, 3, &owner);
  ASSERT_EQ(many.startFaceBusiness("{\"maxTime\":120,\"modelFeatNum\":100}", 0.82f, 0), 0);
  finish(many);
  Json::Value res = parse(msgs.back().text);
  EXPECT_EQ(res["RETURNID"].asInt(), 0);
  EXPECT_EQ(parse(res["VIS"].asString())["num"].asInt(), static_cast<int>(kMaxKeptTemplates));
}

TEST_F(FaceWorkflow, CameraClosedStopAndExceptionEachEndInOneStop) {
  {
    FaceRecog recog(60, 3, &owner);
    owner.cameraOpen = false;
    std::string req =
        "{\"features\":\"{\\\"feature\\\":\\\"{}\\\",\\\"num\\\":0}\",\"maxTime\":60,\"modelFeatNum\":1,\"recogType\":0,\"visThresh\":0.8}";
    ASSERT_EQ(recog.startFaceBusiness(req, 0.82f, 0), 0);
    finish(recog);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, FixedMessage(0, kFaceRecogStart.gbk));
    EXPECT_EQ(msgs[1].text, FixedMessage(-2, kVisCameraClosed.gbk));
    owner.cameraOpen = true;
  }
  msgs.clear();
  {
    FaceModel model(60, 3, &owner);
    owner.fallback = {1, -1, 10};
    std::atomic<int> passes{0};
    owner.onPass = [&] { ++passes; };
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":600,\"modelFeatNum\":3}", 0.82f, 1), 0);
    while (passes < 3) std::this_thread::yield();
    model.Stop();  // joins the worker
    EXPECT_FALSE(model.Serving());
    platform::pumpMessages(owner.window);
    EXPECT_EQ(msgs.back().text, FixedMessage(-3, kModelStopped.gbk));
    EXPECT_EQ(stops(), 1);
    owner.onPass = nullptr;
  }
  msgs.clear();
  {
    FaceModel model(60, 3, &owner);
    owner.onPass = [] { throw std::runtime_error("pipeline failed"); };
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":60,\"modelFeatNum\":3}", 0.82f, 1), 0);
    finish(model);
    EXPECT_EQ(stops(), 1);
    EXPECT_EQ(msgs.back().text, FixedMessage(-3, kModelStopped.gbk));
    EXPECT_TRUE(model.threadExit());
    owner.onPass = nullptr;
  }
}

TEST_F(FaceWorkflow, RefusedRequests) {
  FaceModel model(60, 3, &owner);
  FaceRecog recog(60, 3, &owner);
  EXPECT_EQ(model.startFaceBusiness("{\"maxTime\":", 0.82f, 0), -1);
  EXPECT_EQ(model.startFaceBusiness("{\"maxTime\":\"sixty\",\"modelFeatNum\":3}", 0.82f, 0), -1);
  EXPECT_EQ(model.startFaceBusiness("[1,2]", 0.82f, 0), -1);
  EXPECT_EQ(model.startFaceBusiness(std::string(3000, '['), 0.82f, 0), -1);  // too deep: a bad text
  const std::string tplText = "{\\\"feature\\\":\\\"{}\\\",\\\"num\\\":0}";
  EXPECT_EQ(recog.startFaceBusiness(
                "{\"features\":\"\",\"maxTime\":60,\"modelFeatNum\":1,\"recogType\":0,\"visThresh\":0.8}", 0.82f, 0),
            -1);
  EXPECT_EQ(recog.startFaceBusiness("{\"features\":\"" + tplText +
                                        "\",\"maxTime\":60,\"modelFeatNum\":1,\"recogType\":1,\"visThresh\":0.8}",
                                    0.82f, 0),
            -1);
  EXPECT_EQ(recog.startFaceBusiness(
                "{\"features\":5,\"maxTime\":60,\"modelFeatNum\":1,\"recogType\":0,\"visThresh\":0.8}", 0.82f, 0),
            -1);
  g_engineReady = false;
  EXPECT_EQ(model.startFaceBusiness("{\"maxTime\":60,\"modelFeatNum\":3}", 0.82f, 0), 1);
  EXPECT_EQ(recog.startFaceBusiness("{\"features\":\"" + tplText +
                                        "\",\"maxTime\":60,\"modelFeatNum\":1,\"recogType\":0,\"visThresh\":0.8}",
                                    0.82f, 0),
            1);
  platform::pumpMessages(owner.window);
  EXPECT_TRUE(msgs.empty());
  EXPECT_TRUE(model.threadExit());
  EXPECT_TRUE(recog.threadExit());
}

// The templates text a page sends, with `n` templates of ids 1..n.
std::string templatesText(int n, bool escapedInner = true, int num = -1) {
  Json::Value inner(Json::objectValue);
  for (int i = 0; i < n; ++i) inner[std::to_string(i)] = b64(record(i + 1));
  Json::Value t(Json::objectValue);
  t["algtype"] = 1;
  t["feature"] = WriteCompactJson(inner);
  t["iscompress"] = 1;
  t["len"] = kFeatLen;
  t["num"] = num < 0 ? n : num;
  t["quality"] = 2;
  std::string text = WriteCompactJson(t);
  if (!escapedInner) {
    // What a page makes of it when it drops one level of escaping.
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') continue;
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
        ++i;
        continue;
      }
      plain += text[i];
    }
    text = plain;
  }
  return text;
}

TEST_F(FaceWorkflow, TemplatesTextTable) {
  FaceRecog recog(60, 3, &owner);
  struct Case {
    std::string text;
    bool ok;
    size_t templates;
  } cases[] = {
      {templatesText(3), true, 3},
      {templatesText(3, false), true, 3},
      {templatesText(8, false), true, 8},
      {"", false, 0},
      {"{not json", false, 0},
      {"{\"feature\":5,\"num\":1}", false, 0},
      {"{\"feature\":\"{\\\"0\\\":\\\"@@@@\\\"}\",\"iscompress\":1,\"num\":1}", true, 0},  // bad Base64: skipped
      {templatesText(2, true, 5), true, 2},                                                // missing members: skipped
      {templatesText(1, true, 100000), false, 0},                                          // num out of range
      {"[]", false, 0},
      {"{\"feature\":\"" + std::string(3000, '[') + "\",\"num\":1}", false, 0},  // inner text too deep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recog.getVISFeature(c.text), c.ok);
    if (c.ok) {
      EXPECT_EQ(recog.PageTemplates().size(), c.templates);
    }
  }
  // A record whose length field claims more than was decoded is refused.
  FeatureBuffer forged = record(1, 16);
  int32_t big = 1000;
  std::memcpy(forged.data() + 1, &big, 4);
  std::string forgedText =
      "{\"feature\":\"{\\\"0\\\":\\\"" + Base64Encode(forged) + "\\\"}\",\"iscompress\":1,\"num\":1}";
  ASSERT_TRUE(recog.getVISFeature(forgedText));
  EXPECT_TRUE(recog.PageTemplates().empty());
  // Raw feature vectors (no "iscompress") are compressed by the control.
  std::vector<float> raw = {7.0f, 0.0f, 0.0f, 0.0f};
  std::string rawText = "{\"feature\":\"{\\\"0\\\":\\\"" +
                        Base64Encode(reinterpret_cast<const uint8_t*>(raw.data()), 16) + "\\\"}\",\"num\":1}";
  ASSERT_TRUE(recog.getVISFeature(rawText));
  ASSERT_EQ(recog.PageTemplates().size(), 1u);
  EXPECT_EQ(recog.PageTemplates()[0][5], 7);
  EXPECT_EQ(recog.PageTemplates()[0].size(), 4u * kFeatLen);
}

TEST_F(FaceWorkflow, VerdictTable) {
  struct Case {
    const char* name;
    std::vector<int> probes, templates;
    std::map<std::pair<int, int>, float> scores;
    float want;
    bool scored;
    int best;
  } cases[] = {
      {"single pair", {10}, {1}, {{{1, 10}, 0.9f}}, 0.9f, true, 0},
      {"rising", {10, 11}, {1}, {{{1, 10}, 0.5f}, {{1, 11}, 0.7f}}, 0.5f, true, 1},
      {"tied", {10, 11}, {1}, {{{1, 10}, 0.8f}, {{1, 11}, 0.8f}}, 0.8f, true, 0},
      {"falling", {10, 11, 12}, {1}, {{{1, 10}, 0.9f}, {{1, 11}, 0.6f}, {{1, 12}, 0.7f}}, 0.7f, true, 0},
      {"failed pair skipped", {10, 11}, {1}, {{{1, 11}, 0.6f}}, 0.6f, true, 1},
      {"nothing scored", {10}, {1}, {}, 0.0f, false, -1},
      {"no templates", {10}, {}, {}, 0.0f, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_scores = c.scores;
    // The page's templates (ids 1..n), and the probes as the passes deliver them.
    FaceRecog recog(60, 3, &owner);
    if (!c.templates.empty()) {
      ASSERT_TRUE(recog.getVISFeature(templatesText(static_cast<int>(c.templates.size()))));
    }
    for (int p : c.probes) {
      FacePass pass;
      pass.feature = record(p);
      recog.ApplyPass(std::move(pass));
    }
    bool scored = false;
    EXPECT_FLOAT_EQ(recog.FindBestScore(&scored), c.want);
    EXPECT_EQ(scored, c.scored);
    EXPECT_EQ(recog.BestProbe(), c.best);
  }
}

TEST_F(FaceWorkflow, VerificationResultSuccessFailureAndThreshold) {
  struct Case {
    float visThresh;
    float score;
    int returnId;
  } cases[] = {{0.8f, 0.8f, 0}, {0.8f, 0.79f, 1}, {0.0f, -1.0f, 1}};  // -1: nothing scores
  for (const auto& c : cases) {
    msgs.clear();
    g_scores.clear();
    for (int t = 1; t <= 8; ++t)
      if (c.score >= 0) g_scores[{t, 10}] = c.score;
    g_scores[{10, 99}] = 0.9f;  // probe against the reference feature
    FaceRecog recog(60, 1, &owner);
    Json::Value req(Json::objectValue);
    req["features"] = templatesText(8);
    req["maxTime"] = 60;
    req["modelFeatNum"] = 1;
    req["recogType"] = 0;
    req["visThresh"] = static_cast<double>(c.visThresh);
    owner.nextProbeId = 10;
    owner.script = {{}, {0, 0}};
    ASSERT_EQ(recog.startFaceBusiness(WriteCompactJson(req), 0.82f, 1), 0);
    finish(recog);
    ASSERT_EQ(stops(), 1);
    Json::Value res = parse(msgs.back().text), tpl = parse(res["VIS"].asString());
    Json::Value feat = parse(tpl["feature"].asString());
    EXPECT_EQ(res["RETURNID"].asInt(), c.returnId);
    EXPECT_EQ(res["live"].asInt(), 0);
    if (c.returnId == 0) {
      EXPECT_EQ(res["RETURNDESC"].asString(), kRecogSuccess.gbk);
      EXPECT_EQ(res["RETURNVALUE"].asString(), "0.8000");
      EXPECT_EQ(tpl["num"].asInt(), 6);  // the best probe, then five templates
      EXPECT_EQ(feat["0"].asString(), b64(record(10)));
      EXPECT_EQ(feat["1"].asString(), b64(record(1)));
      EXPECT_EQ(feat["5"].asString(), b64(record(5)));
    } else {
      EXPECT_EQ(res["RETURNDESC"].asString(), kRecogFailure.gbk);
      EXPECT_EQ(tpl["num"].asInt(), 1);  // the probes
      EXPECT_EQ(feat["0"].asString(), b64(record(10)));
      if (c.score < 0) {
        EXPECT_EQ(res["RETURNVALUE"].asString(), "0.0000");
      }
    }
  }
}

TEST_F(FaceWorkflow, LiveValueTable) {
  struct Case {
    int level;
    int verdict;  // of the liveness phase
    float refScore;
    int live;
  } cases[] = {{0, 0, 0.0f, 0}, {1, 0, 0.82f, 0}, {1, 0, 0.8199f, 1}, {1, 1, 0.9f, 1}};
  for (const auto& c : cases) {
    msgs.clear();
    g_scores = {{{10, 99}, c.refScore}};
    FaceModel model(60, 1, &owner);
    owner.nextProbeId = 10;
    owner.script = {{}, {0, c.verdict}};
    ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":60,\"modelFeatNum\":1}", 0.82f, c.level), 0);
    finish(model);
    EXPECT_EQ(parse(msgs.back().text)["live"].asInt(), c.live) << c.level << " " << c.refScore;
  }
}

TEST_F(FaceWorkflow, NewRequestClearsLivePicturesOfTheLastOne) {
  FaceModel model(60, 1, &owner);
  owner.script = {{}, {0, 0}};
  ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":60,\"modelFeatNum\":1}", 0.82f, 0), 0);
  finish(model);
  EXPECT_NE(parse(parse(msgs.back().text)["livepic"].asString())["0"].asString(), "");
  msgs.clear();
  // The next request runs out of time before any liveness step: no old pictures.
  owner.script = {{}};
  owner.fallback = {1, -1, 400};
  ASSERT_EQ(model.startFaceBusiness("{\"maxTime\":1,\"modelFeatNum\":1}", 0.82f, 1), 0);
  finish(model);
  Json::Value res = parse(msgs.back().text);
  EXPECT_EQ(res["live"].asInt(), 2);
  EXPECT_EQ(parse(res["livepic"].asString())["0"].asString(), "");
}

}  // namespace
