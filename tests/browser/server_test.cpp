// The host's server seen from a client program: who is let in, one session at a time,
// and what a bad or oversized message does to the session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "page_client.h"
#include "server.h"

using namespace sentrova::browser;

namespace {

constexpr int kWait = 20000;  // bounds a hang; every wait below ends on an answer

// A plain TCP connection to 127.0.0.1:port, -1 when it failed.
int ConnectRaw(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether the other end closed `fd` (end of stream or reset), whatever it sent before,
// each wait for more bounded by ms.
bool ClosedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, ms) == 1) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Sends `request` as it is and reads the answer until the server closes.
bool RawRequest(uint16_t port, const std::string& request, std::string& reply) {
  const int fd = ConnectRaw(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (ok && ::poll(&p, 1, kWait) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && !reply.empty();
}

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
    cookie_ = server_->Cookie();
  }

  std::string control() const { return "/control"; }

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
    c.SetCookie(cookie_);
    if (!c.Connect(server_->Port(), control(), origin_)) return false;
    const PageEvent e = next(PageEvent::Kind::Opened);
    if (id) *id = e.session;
    server_->SendText(e.session, ReadyMessage(400, 300));
    PageClient::Message m;
    return c.Read(m, kWait) && m.data.find("ready") != std::string::npos;
  }

  std::string token_, origin_, cookie_;
  std::unique_ptr<PageServer> server_;
};

TEST_F(Server, ServesThePageOnlyWithTheTokenAndUnderItsOwnName) {
  const uint16_t p = server_->Port();
  EXPECT_EQ(HttpGet(p, "/sentrova.js").status, 200);
  EXPECT_EQ(HttpGet(p, "/").status, 403);
  EXPECT_EQ(HttpGet(p, "/?token=" + token_ + "x").status, 403);
  EXPECT_EQ(HttpGet(p, "/?token=" + token_, "attacker.example:" + std::to_string(p)).status, 403);
  EXPECT_EQ(HttpGet(p, "/", "", kWait, "sentrova_" + std::to_string(p) + "=" + token_).status, 403);
  // The start token opens the page once and leaves the cookie; the next address is new.
  EXPECT_EQ(server_->Address(), "http://127.0.0.1:" + std::to_string(p) + "/?token=" + token_);
  const HttpReply first = HttpGet(p, "/?token=" + token_);
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("sentrova.js"), std::string::npos);
  EXPECT_EQ(first.cookie, cookie_);
  EXPECT_EQ(HttpGet(p, "/?token=" + token_).status, 403);
  EXPECT_EQ(HttpGet(p, "/index.html", "localhost:" + std::to_string(p), kWait, cookie_).status, 200);
  const std::string next = server_->Address();
  ASSERT_NE(next.find("?token="), std::string::npos);
  EXPECT_NE(next, "http://127.0.0.1:" + std::to_string(p) + "/?token=" + token_);
  const HttpReply second = HttpGet(p, next.substr(next.find("/?token=")));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.cookie, cookie_);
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

TEST_F(Server, RefusesForeignOriginsAndMissingCookies) {
  // A browser's page is told why (the upgrade is accepted, then closed with the code);
  // a client without any origin, or asking for another path, gets an HTTP refusal.
  const std::string wrongCookie = "sentrova_" + std::to_string(server_->Port()) + "=" + token_;
  struct Case {
    std::string target, origin, cookie;
    int status;      // the HTTP refusal, or 0 when the upgrade is accepted and closed
    uint16_t close;  // then its close code
  } cases[] = {
      {control(), "http://attacker.example", cookie_, 0, 4003},
      {control(), "http://127.0.0.1:1", cookie_, 0, 4003},
      {control(), "null", cookie_, 0, 4003},
      {control(), "", cookie_, 403, 0},
      {"/control", origin_, "", 0, 4004},
      {"/control?token=" + token_, origin_, "", 0, 4004},
      {"/control", origin_, wrongCookie, 0, 4004},
      {"/control", origin_, cookie_ + "x", 0, 4004},
      {"/other", origin_, cookie_, 404, 0},
  };
  for (const Case& k : cases) {
    PageClient c;
    c.SetCookie(k.cookie);
    int status = 0;
    const bool upgraded = c.Connect(server_->Port(), k.target, k.origin, &status);
    EXPECT_EQ(upgraded, k.status == 0) << k.target << " " << k.origin << " " << k.cookie;
    if (upgraded) {
      PageClient::Message m;
      EXPECT_FALSE(c.Read(m, kWait));
      EXPECT_EQ(c.CloseCode(), k.close) << k.target << " " << k.origin << " " << k.cookie;
      EXPECT_FALSE(c.CloseReason().empty());
    } else {
      EXPECT_EQ(status, k.status);
    }
    EXPECT_EQ(next(PageEvent::Kind::Refused).session, 0u);
  }
  EXPECT_EQ(server_->ActiveSession(), 0u);
}

TEST_F(Server, GrantsThePreflightOnlyToAllowedOrigins) {
  struct Case {
    std::string origin;
    bool granted;
  } cases[] = {{origin_, true}, {"http://attacker.example", false}, {"", false}};
  for (const Case& k : cases) {
    std::string reply;
    ASSERT_TRUE(RawRequest(server_->Port(),
                           "OPTIONS /sentrova.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) +
                               "\r\n" + (k.origin.empty() ? "" : "Origin: " + k.origin + "\r\n") +
                               "Access-Control-Request-Method: GET\r\n"
                               "Access-Control-Request-Private-Network: true\r\n"
                               "Access-Control-Request-Local-Network: true\r\nConnection: close\r\n\r\n",
                           reply));
    if (k.granted) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 204", 0), 0u) << reply;
      EXPECT_NE(reply.find("Access-Control-Allow-Origin: " + k.origin + "\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("Access-Control-Allow-Local-Network: true\r\n"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
      EXPECT_EQ(reply.find("Access-Control-Allow"), std::string::npos) << reply;
      EXPECT_EQ(next(PageEvent::Kind::Refused).session, 0u);
    }
  }
}

TEST_F(Server, ConnectionsNotYetAdmittedAreCappedOldestFirst) {
  // A server with room for 4 waiting connections and a long header time: 8 silent
  // connections, then a page's request (accepted in that order). The request is answered,
  // and the 5 oldest silent ones have been closed by the server to make room.
  ServerOptions o;
  o.pageDir = SENTROVA_BROWSER_PAGE_DIR;
  o.maxPending = 4;
  o.headerSeconds = 600;
  PageServer capped(o);
  ASSERT_TRUE(capped.Start(nullptr));
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(ConnectRaw(capped.Port()));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_EQ(HttpGet(capped.Port(), "/sentrova.js").status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ClosedByPeer(silent[i], kWait)) << i;
  for (int fd : silent) ::close(fd);
}

TEST_F(Server, OnePageAtATime) {
  PageClient first;
  uint64_t id = 0;
  ASSERT_TRUE(open(first, &id));
  EXPECT_EQ(server_->ActiveSession(), id);

  PageClient second;
  second.SetCookie(cookie_);
  ASSERT_TRUE(second.Connect(server_->Port(), control(), origin_));
  PageClient::Message m;
  EXPECT_FALSE(second.Read(m, kWait));
  EXPECT_EQ(second.CloseCode(), 4001);
  EXPECT_EQ(second.CloseReason(), "another page is connected");

  // After the first page leaves, the next waits until the host has stopped its work.
  first.Close();
  EXPECT_EQ(next(PageEvent::Kind::Closed).session, id);
  PageClient early;
  early.SetCookie(cookie_);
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

// The operator's origins are allowed beside the host's own: a page of the list needs
// nothing else (its own server served it), the host's own page its cookie.
TEST(ServerOrigins, TheListedOriginsAndTheHostsOwnMayConnect) {
  ServerOptions o;
  o.pageDir = SENTROVA_BROWSER_PAGE_DIR;
  o.origins = {"http://app.example:8080"};
  PageServer server(o);
  ASSERT_TRUE(server.Start(nullptr));
  const std::string own = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(server.Origins(), (std::vector<std::string>{own, "http://localhost:" + std::to_string(server.Port()),
                                                        "http://app.example:8080"}));
  PageClient listed;
  ASSERT_TRUE(listed.Connect(server.Port(), "/control", "http://app.example:8080"));
  PageEvent e;
  ASSERT_TRUE(server.NextEvent(e, kWait));
  EXPECT_EQ(e.kind, PageEvent::Kind::Opened);
  EXPECT_EQ(e.text, "http://app.example:8080");
  listed.Close();
  while (server.NextEvent(e, kWait) && e.kind != PageEvent::Kind::Closed) {
  }
  server.SessionFinished(e.session);
  PageClient mine;
  mine.SetCookie(server.Cookie());
  ASSERT_TRUE(mine.Connect(server.Port(), "/control", own));
  ASSERT_TRUE(server.NextEvent(e, kWait));
  EXPECT_EQ(e.kind, PageEvent::Kind::Opened);
}

}  // namespace

namespace {

// Out of file descriptors, the server closes the oldest waiting connection and accepts the
// new one after a pause (accepting again at once would fail again at once, for as long as
// the new connection waits). The process's own limit is lowered and filled, so that the
// server's accept of the new connection fails for want of a descriptor.
TEST(ServerFlood, OutOfDescriptorsTheOldestWaitingConnectionMakesRoom) {
  ServerOptions o;
  o.pageDir = SENTROVA_BROWSER_PAGE_DIR;
  o.maxPending = 1000;  // the cap plays no part here
  o.headerSeconds = 600;
  PageServer server(o);
  ASSERT_TRUE(server.Start(nullptr));
  const std::string get = "GET /sentrova.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n";
  // Whether an answer starting with `status` came (B's may be 404: with no descriptor to
  // spare, the server cannot open the file).
  auto answered = [](int fd, const std::string& status) {
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWait) == 1 && ::recv(fd, buf, sizeof buf, 0) >= static_cast<ssize_t>(status.size()) &&
           std::string(buf, status.size()) == status;
  };
  // A: admitted once, now waiting for its next request.
  const int a = ConnectRaw(server.Port());
  ASSERT_GE(a, 0);
  ASSERT_EQ(::send(a, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(answered(a, "HTTP/1.1 200"));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fills;
  for (int fd; (fd = ::dup(0)) >= 0;) fills.push_back(fd);
  ASSERT_FALSE(fills.empty());
  ::close(fills.back());  // room for the client's socket of B, none for the server's
  fills.pop_back();
  const int b = ConnectRaw(server.Port());
  bool bAnswered = false, aClosed = false;
  if (b >= 0) {
    ::send(b, get.data(), get.size(), MSG_NOSIGNAL);
    bAnswered = answered(b, "HTTP/1.1 ");
    aClosed = ClosedByPeer(a, kWait);
  }
  for (int fd : fills) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(bAnswered);
  EXPECT_TRUE(aClosed);
  ::close(a);
  ::close(b);
}

}  // namespace
