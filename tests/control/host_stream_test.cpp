// sentrova-host as a script sees it: standard output is JSON lines only, every request line
// is answered, and the host goes on after a bad one. Runs the host binary on the demo script,
// on a script of bad requests, and with a state folder it cannot use.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

// Strict JSON: one object, nothing after it.
bool isJsonObjectLine(const std::string& line, Json::Value& v) {
  Json::CharReaderBuilder b;
  Json::CharReaderBuilder::strictMode(&b.settings_);
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  try {
    return r->parse(line.data(), line.data() + line.size(), &v, &errors) && v.isObject();
  } catch (const std::exception&) {
    return false;
  }
}

struct HostRun {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

class HostStream : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::string(std::getenv("SENTROVA_STATE_DIR")) + "/host-stream-" + std::to_string(::getpid());
    ::mkdir(work_.c_str(), 0700);
  }
  void TearDown() override { std::system(("rm -rf '" + work_ + "'").c_str()); }

  // Runs the host on `script` with the given state folder and extra settings.
  HostRun host(const std::string& script, const std::string& state, const std::string& settings = "",
               const std::string& options = "--brief") {
    const std::string out = work_ + "/out.txt", err = work_ + "/err.txt";
    const std::string cmd = "SENTROVA_STATE_DIR='" + state + "' SENTROVA_V4L2_CAMERAS=0 " + settings + " '" +
                            SENTROVA_HOST_PATH + "' " + options + " '" + script + "' >'" + out + "' 2>'" + err + "'";
    HostRun r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    r.out = splitLines(readAll(out));
    r.err = readAll(err);
    return r;
  }
  std::string writeScript(const std::string& name, const std::string& text) {
    const std::string path = work_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static void expectJsonLines(const HostRun& r) {
    for (const auto& l : r.out) {
      Json::Value v;
      EXPECT_TRUE(isJsonObjectLine(l, v)) << l.substr(0, 200);
    }
  }
  std::string work_;
};

TEST_F(HostStream, EveryBadRequestGetsOneErrorLineAndTheHostGoesOn) {
  std::string script =
      "{\"pump\": \"abc\"}\n"
      "{\"call\": {}}\n"
      "{\"call\": \"GetVersionId\", \"args\": {}}\n"
      "{\"call\": \"GetVersionId\", \"args\": \"abc\"}\n"
      "{\"call\": \"GetVersionId\", \"args\": [[1]]}\n"
      "{\"wait\": \"OnFaceModelStop\", \"timeout\": \"y\"}\n"
      "{\"camera\": {}}\n"
      "{\"keep\": \"x\", \"from\": 3, \"member\": \"VIS\"}\n"
      "{\"script\": \"yes\"}\n"
      "{\"power\": 1.5}\n"
      "{\"safety\": \"IDispatch\", \"mask\": -1}\n"
      "{\"no such\": 1}\n"
      "[1, 2]\n"
      "{\"pump\":\n" +
      std::string(5000, '[') + "\n" + "{\"call\": " + std::string(5000, '[') + std::string(5000, ']') + "}\n" +
      "{\"call\": \"NoSuchMethod\", \"args\": []}\n"
      "{\"call\": \"GetVersionId\"}\n";
  const HostRun r = host(writeScript("bad.jsonl", script), work_ + "/state");
  EXPECT_EQ(r.status, 0) << r.err;
  expectJsonLines(r);
  ASSERT_EQ(r.out.size(), 18u) << r.err;
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(r.out[i]);
    Json::Value v;
    ASSERT_TRUE(isJsonObjectLine(r.out[i], v));
    ASSERT_TRUE(v["error"].isString());
    EXPECT_EQ(v["error"].asString().rfind("line " + std::to_string(i + 1) + ": ", 0), 0u);
  }
  EXPECT_EQ(r.out[16], "{\"call\":\"NoSuchMethod\",\"error\":\"unknown method\"}");
  EXPECT_NE(r.out[17].find("\"result\":\"V"), std::string::npos) << r.out[17];
}

// A wait for the stop of a request that was refused ends at once with a note, not with an
// error after its time; a wait while a request of that kind runs still waits for its stop.
TEST_F(HostStream, WaitForTheStopOfARefusedRequestEndsAtOnceWithANote) {
  const std::string script = writeScript("refused.jsonl",
                                         "{\"call\": \"SendModelRequest\", \"args\": [60, 3, 0.82, 0]}\n"
                                         "{\"wait\": \"OnFaceModelStop\", \"timeout\": 600000}\n"
                                         "{\"call\": \"SendVISRecogRequest\", \"args\": [60, 3, 0.8, 0.82, 0, \"\"]}\n"
                                         "{\"wait\": \"OnFaceRecogStop\", \"timeout\": 600000}\n"
                                         "{\"call\": \"GetVersionId\", \"args\": []}\n");
  const HostRun r = host(script, work_ + "/state");
  EXPECT_EQ(r.status, 0) << r.err;
  expectJsonLines(r);
  ASSERT_EQ(r.out.size(), 5u) << r.err;
  EXPECT_EQ(r.out[1],
            "{\"note\":\"not waiting: SendModelRequest answered -1, so no OnFaceModelStop will come\","
            "\"wait\":\"OnFaceModelStop\"}");
  EXPECT_EQ(r.out[3],
            "{\"note\":\"not waiting: SendVISRecogRequest answered -1, so no OnFaceRecogStop will come\","
            "\"wait\":\"OnFaceRecogStop\"}");
}

// The pictures the host saves are the user's alone: 0600 files in a 0700 folder it makes.
TEST_F(HostStream, SavedPicturesAreOnlyTheUsers) {
  const std::string data = std::getenv("SENTROVA_DATA_DIR") ? std::getenv("SENTROVA_DATA_DIR") : SENTROVA_DATA_DIR;
  const std::string face = data + "/faces/yale/subject02.normal.png";
  struct stat st;
  if (::stat(face.c_str(), &st) != 0) GTEST_SKIP() << "no shared faces in " << data;
  ::mkdir((work_ + "/camera").c_str(), 0700);
  ASSERT_EQ(::symlink(face.c_str(), (work_ + "/camera/a.png").c_str()), 0);
  const std::string pictures = work_ + "/pictures/new";
  const std::string script =
      writeScript("pictures.jsonl", "{\"camera\": \"" + work_ +
                                        "/camera\"}\n"
                                        "{\"call\": \"OpenVISCameraDev\", \"args\": [1, 0]}\n"
                                        "{\"call\": \"SendModelRequest\", \"args\": [60, 1, 0.82, 0]}\n"
                                        "{\"wait\": \"OnFaceModelStop\", \"timeout\": 60000}\n");
  const mode_t old = ::umask(0);  // the host's files must not follow a permissive umask
  const HostRun r = host(script, work_ + "/state", "", "--brief --pictures '" + pictures + "'");
  ::umask(old);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::stat(pictures.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& line : r.out) {
    Json::Value v;
    if (!isJsonObjectLine(line, v) || !v.isMember("saved")) continue;
    for (const auto& f : v["saved"]) {
      ASSERT_EQ(::stat(f.asString().c_str(), &st), 0) << f.asString();
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f.asString();
      ++files;
    }
  }
  EXPECT_GT(files, 0) << r.err;
}

TEST_F(HostStream, UnusableStateFolderKeepsTheStreamJsonAndSaysWhyOnce) {
  std::ofstream(work_ + "/file") << "x";
  ::mkdir((work_ + "/open").c_str(), 0700);
  ::chmod((work_ + "/open").c_str(), 0777);
  const std::string script =
      writeScript("calls.jsonl",
                  "{\"call\": \"InitOcx\", \"args\": [\"user\", \"secret\", \"http://localhost/\"]}\n"
                  "{\"call\": \"OpenVISCameraDev\", \"args\": [0, 0]}\n"
                  "{\"call\": \"SendModelRequest\", \"args\": [60, 3, 0.82, 1]}\n"
                  "{\"pump\": 300}\n"
                  "{\"call\": \"OpenVeinDev\", \"args\": [1, 0]}\n"
                  "{\"call\": \"CloseVISCameraDev\", \"args\": []}\n"
                  "{\"call\": \"GetVersionId\", \"args\": []}\n");
  for (const std::string& state : {work_ + "/file/state", work_ + "/open"}) {
    SCOPED_TRACE(state);
    const HostRun r = host(script, state, "SENTROVA_VEIN_BACKEND=sim");
    EXPECT_EQ(r.status, 0) << r.err;
    expectJsonLines(r);
    ASSERT_FALSE(r.out.empty());
    EXPECT_NE(r.out.back().find("\"call\":\"GetVersionId\""), std::string::npos);
    const std::regex refused("sentrova: the state folder " + state + " is refused: [^\n]+\n");
    EXPECT_TRUE(std::regex_search(r.err, refused)) << r.err;
    size_t told = 0;
    for (size_t p = 0; (p = r.err.find("the log file quvo_ocx.log cannot be opened", p)) != std::string::npos; ++p)
      ++told;
    EXPECT_EQ(told, 1u) << r.err;
  }
}

TEST_F(HostStream, DemoPrintsJsonLinesOnly) {
  const std::string data = std::getenv("SENTROVA_DATA_DIR") ? std::getenv("SENTROVA_DATA_DIR") : SENTROVA_DATA_DIR;
  struct stat st;
  if (::stat((data + "/faces/yale").c_str(), &st) != 0) GTEST_SKIP() << "no shared faces in " << data;
  // The demo's camera material, as scripts/demo.sh makes it.
  const std::string demo = work_ + "/demo";
  const std::string make = "set -e; mkdir -p '" + demo + "/person-a' '" + demo + "/person-b' '" + demo + "/seq'; '" +
                           SENTROVA_SEQUENCES_PATH + "' '" + data + "' '" + demo +
                           "/seq' --source yale/subject02.normal --kind live --light normal --frames 150 >/dev/null; "
                           "ln -s \"$(cd '" +
                           demo + "/seq'/*live_normal && pwd)\" '" + demo +
                           "/person-a-live'; "
                           "for c in sad surprised glasses; do ln -s '" +
                           data + "/faces/yale/subject02.'$c.png '" + demo +
                           "/person-a/'$c.png; done; "
                           "for c in normal happy sad; do ln -s '" +
                           data + "/faces/yale/subject05.'$c.png '" + demo + "/person-b/'$c.png; done";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string script = readAll(std::string(SENTROVA_SOURCE_DIR) + "/control/demo/demo.jsonl");
  script = std::regex_replace(script, std::regex("build/demo/"), demo + "/");
  const HostRun r = host(writeScript("demo.jsonl", script), work_ + "/state",
                         "SENTROVA_VEIN_BACKEND=sim SENTROVA_VEIN_SYNTH_FINGER=42009");
  EXPECT_EQ(r.status, 0) << r.err;
  expectJsonLines(r);
  EXPECT_GT(r.out.size(), 100u);
  // The matching engine's printout went to standard error.
  EXPECT_NE(r.err.find("the final score is :"), std::string::npos);
  for (const auto& l : r.out) EXPECT_EQ(l.find("\"error\":\"no "), std::string::npos) << l.substr(0, 200);
}

}  // namespace
