// The host's server seen from a client program: who is let in, one session at a time,
// and what a bad or oversized message does to the session.
#include <gtest/gtest.h>

#include <string>

#include "page_client.h"
#include "server.h"

using namespace sentrova::browser;

namespace {

constexpr int kWait = 20000;  // bounds a hang; every wait below ends on an answer

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.pageDir = SENTROVA_BROWSER_PAGE_DIR;
    o.token = NewToken();
    o.maxMessageBytes = 64 << 10;  // small, so the test's oversized message stays small
    token_ = o.token;
    server_ = std::make_unique<PageServer>(o);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    origin_ = server_->Origins().front();
  }

  std::string control() const { return "/control?token=" + token_; }

  // The next event of the given kind (earlier ones of other kinds are passed over).
  PageEvent next(PageEvent::Kind kind) {
    PageEvent e;
    while (server_->NextEvent(e, kWait)) {
      if (e.kind == kind) return e;
    }
    ADD_FAILURE() << "no such event";
    return e;
  }

  // A session that has been admitted and told it is ready.
  bool open(PageClient& c, uint64_t* id = nullptr) {
    if (!c.Connect(server_->Port(), control(), origin_)) return false;
    const PageEvent e = next(PageEvent::Kind::Opened);
    if (id) *id = e.session;
    server_->SendText(e.session, ReadyMessage(400, 300));
    PageClient::Message m;
    return c.Read(m, kWait) && m.data.find("ready") != std::string::npos;
  }

  std::string token_, origin_;
  std::unique_ptr<PageServer> server_;
};

TEST_F(Server, ServesThePageOnlyWithTheTokenAndUnderItsOwnName) {
  const uint16_t p = server_->Port();
  EXPECT_EQ(HttpGet(p, "/?token=" + token_).status, 200);
  EXPECT_NE(HttpGet(p, "/?token=" + token_).body.find("sentrova.js"), std::string::npos);
  EXPECT_EQ(HttpGet(p, "/index.html?token=" + token_, "localhost:" + std::to_string(p)).status, 200);
  EXPECT_EQ(HttpGet(p, "/sentrova.js").status, 200);
  EXPECT_EQ(HttpGet(p, "/").status, 403);
  EXPECT_EQ(HttpGet(p, "/?token=" + token_ + "x").status, 403);
  EXPECT_EQ(HttpGet(p, "/?token=" + token_, "attacker.example:" + std::to_string(p)).status, 403);
  for (const char* bad : {"/../CMakeLists.txt", "/%2e%2e/server.cpp", "/.hidden.js", "/CMakeLists.txt", "/nothing.js"})
    EXPECT_EQ(HttpGet(p, bad).status, 404) << bad;
}

TEST(ServerPageFolder, AMissingPageFolderIsNamedInTheRefusal) {
  struct Case {
    std::string dir;
    bool named;
  } cases[] = {{std::string(SENTROVA_BROWSER_PAGE_DIR) + "/no-such-folder", true}, {SENTROVA_BROWSER_PAGE_DIR, false}};
  for (const Case& k : cases) {
    ServerOptions o;
    o.pageDir = k.dir;
    o.token = NewToken();
    PageServer server(o);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    const auto r = HttpGet(server.Port(), "/nothing.js");
    EXPECT_EQ(r.status, 404) << k.dir;
    EXPECT_EQ(r.body.find(k.dir) != std::string::npos, k.named) << r.body;
  }
}

TEST_F(Server, RefusesForeignOriginsAndMissingTokens) {
  struct Case {
    std::string target, origin;
  } cases[] = {
      {control(), "http://attacker.example"},
      {control(), "http://127.0.0.1:1"},
      {control(), ""},
      {"/control", origin_},
      {"/control?token=", origin_},
      {"/control?token=" + token_.substr(1), origin_},
      {"/other?token=" + token_, origin_},
  };
  for (const Case& k : cases) {
    PageClient c;
    int status = 0;
    EXPECT_FALSE(c.Connect(server_->Port(), k.target, k.origin, &status)) << k.target << " " << k.origin;
    EXPECT_TRUE(status == 403 || status == 404) << status;
    EXPECT_EQ(next(PageEvent::Kind::Refused).session, 0u);
  }
  EXPECT_EQ(server_->ActiveSession(), 0u);
}

TEST_F(Server, OnePageAtATime) {
  PageClient first;
  uint64_t id = 0;
  ASSERT_TRUE(open(first, &id));
  EXPECT_EQ(server_->ActiveSession(), id);

  PageClient second;
  ASSERT_TRUE(second.Connect(server_->Port(), control(), origin_));
  PageClient::Message m;
  EXPECT_FALSE(second.Read(m, kWait));
  EXPECT_EQ(second.CloseCode(), 4001);
  EXPECT_EQ(second.CloseReason(), "another page is connected");

  // After the first page leaves, the next waits until the host has stopped its work.
  first.Close();
  EXPECT_EQ(next(PageEvent::Kind::Closed).session, id);
  PageClient early;
  ASSERT_TRUE(early.Connect(server_->Port(), control(), origin_));
  EXPECT_FALSE(early.Read(m, kWait));
  EXPECT_EQ(early.CloseCode(), 4002);
  server_->SessionFinished(id);
  PageClient third;
  uint64_t id3 = 0;
  ASSERT_TRUE(open(third, &id3));
  EXPECT_NE(id3, id);
}

TEST_F(Server, BadMessagesGetAnAnswerAndOversizedOnesCloseCleanly) {
  PageClient c;
  uint64_t id = 0;
  ASSERT_TRUE(open(c, &id));
  // The server hands texts on as they are; the host's answer to a malformed one is
  // MalformedReply, and the session stays usable.
  ASSERT_TRUE(c.SendText("not json"));
  PageEvent e = next(PageEvent::Kind::Message);
  EXPECT_EQ(e.text, "not json");
  CallRequest call;
  std::string reply;
  EXPECT_FALSE(ParseCall(e.text, call, reply));
  server_->SendText(e.session, reply);
  PageClient::Message m;
  ASSERT_TRUE(c.Read(m, kWait));
  EXPECT_NE(m.data.find("malformed"), std::string::npos);
  ASSERT_TRUE(c.SendText("{\"id\":1,\"call\":\"GetVersionId\",\"args\":[]}"));
  EXPECT_EQ(next(PageEvent::Kind::Message).session, id);

  // More than the limit: the session is closed with 1009 and the host is told.
  EXPECT_TRUE(c.SendText(std::string(65 << 10, 'x')));
  EXPECT_FALSE(c.Read(m, kWait));
  EXPECT_FALSE(c.TimedOut());
  EXPECT_EQ(c.CloseCode(), 1009);
  EXPECT_EQ(next(PageEvent::Kind::Closed).session, id);
  EXPECT_EQ(server_->ActiveSession(), 0u);
}

TEST_F(Server, TextsKeepTheirOrderAndFramesGoOnlyToTheLivePage) {
  PageClient c;
  uint64_t id = 0;
  ASSERT_TRUE(open(c, &id));
  auto frame = std::make_shared<const std::vector<uint8_t>>(FrameMessage(1, 2, 2, {0xFF, 0xD8}));
  EXPECT_FALSE(server_->SendFrame(id + 1, frame));
  for (int i = 0; i < 100; ++i) server_->SendText(id, "{\"n\":" + std::to_string(i) + "}");
  EXPECT_TRUE(server_->SendFrame(id, frame));
  int n = 0;
  bool gotFrame = false;
  PageClient::Message m;
  while ((n < 100 || !gotFrame) && c.Read(m, kWait)) {
    if (m.binary) {
      gotFrame = true;
      EXPECT_EQ(m.data.substr(0, 4), "SVF1");
    } else {
      EXPECT_EQ(m.data, "{\"n\":" + std::to_string(n) + "}");
      ++n;
    }
  }
  EXPECT_EQ(n, 100);
  EXPECT_TRUE(gotFrame);
}

}  // namespace

namespace {

// The allow-list setting replaces the host's own origins.
TEST(ServerOrigins, OnlyTheListedOriginsMayConnect) {
  ServerOptions o;
  o.pageDir = SENTROVA_BROWSER_PAGE_DIR;
  o.token = NewToken();
  o.origins = {"http://app.example:8080"};
  PageServer server(o);
  ASSERT_TRUE(server.Start(nullptr));
  PageClient own, listed;
  int status = 0;
  EXPECT_FALSE(own.Connect(server.Port(), "/control?token=" + o.token, "http://127.0.0.1:" + std::to_string(server.Port()),
                           &status));
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(listed.Connect(server.Port(), "/control?token=" + o.token, "http://app.example:8080"));
}

}  // namespace
