// The browser host's settings (origins, ports, the settings file), its private files and
// the owner of a loopback peer's socket as the kernel's tables list it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "peer.h"
#include "settings.h"

using namespace sentrova::browser;

namespace {

// A refused text comes back as the empty string, so one table covers both outcomes. The accepted
// rows fix the normal form: surrounding blanks and the trailing slash go, letters become lower
// case, and a port is dropped when it is the scheme's own (443 for https, 80 for http). Another
// port is kept as a number, so 08443 becomes 8443.
TEST(HostSettings, OriginsTakeTheFormBrowsersSend) {
  struct Case {
    const char* text;
    const char* origin;  // "" when refused
  } cases[] = {
      {"https://app.example", "https://app.example"},
      {" HTTPS://App.Example/ ", "https://app.example"},
      {"https://app.example:443", "https://app.example"},
      {"http://app.example:80", "http://app.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://intranet.example:08443", "https://intranet.example:8443"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://app.example/path", ""},
      {"https://app.example?x", ""},
      {"https://user@app.example", ""},
      {"https://app.example:0", ""},
      {"https://app.example:65536", ""},
      {"https://app.example:", ""},
      {"ftp://app.example", ""},
      {"app.example", ""},
      {"null", ""},
      {"*", ""},
      {"https://", ""},
      {"https://.example", ""},
      {"http://[::1", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(NormalOrigin(k.text), k.origin) << k.text;
}

TEST(HostSettings, ListsPortsAndFiles) {
  std::vector<std::string> list{"kept"};
  // The entry "kept" has to vanish: a successful parse replaces the list instead of adding to it.
  // The blank item between the two commas is skipped without an error.
  EXPECT_TRUE(ParseOrigins(" https://a.example , ,http://b.example:81/", list, nullptr));
  EXPECT_EQ(list, (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
  std::string error;
  // One bad item refuses the whole text although the first item is valid, and the error quotes the
  // item at fault.
  EXPECT_FALSE(ParseOrigins("https://a.example,https://b.example/x", list, &error));
  EXPECT_NE(error.find("https://b.example/x"), std::string::npos);
  EXPECT_EQ(list.size(), 2u);  // untouched
  EXPECT_TRUE(ParseOrigins("", list, nullptr));
  EXPECT_TRUE(list.empty());

  // None of the refused texts could yield 7, so finding it afterwards shows that the port was not
  // written. Unlike an origin, a port takes no surrounding blank: " 80" is refused.
  uint16_t port = 7;
  for (const char* bad : {"", "-1", "65536", "12a", " 80", "123456", "0x50"}) EXPECT_FALSE(ParsePort(bad, port)) << bad;
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(ParsePort("65535", port));
  EXPECT_EQ(port, 65535);

  struct Case {
    const char* text;
    bool ok;
    uint16_t port;
    std::vector<std::string> origins;
    const char* error;  // part of the error
  } cases[] = {
      {"", true, 1, {"http://before.example"}, ""},
      {"# comment\n\nport = 47810\norigins = https://app.example, https://b.example:8443\n",
       true,
       47810,
       {"https://app.example", "https://b.example:8443"},
       ""},
      {"origins = https://a.example\r\norigins=https://b.example\r\n",
       true,
       1,
       {"https://a.example", "https://b.example"},
       ""},
      {"origins =\n", true, 1, {}, ""},
      {"port = 99999\n", false, 0, {}, "line 1: port"},
      {"\nport 80\n", false, 0, {}, "line 2: expected"},
      {"colour = blue\n", false, 0, {}, "line 1: unknown setting \"colour\""},
      {"origins = https://a.example/path\n", false, 0, {}, "line 1: not a page origin"},
  };
  // Each case starts from port 1 and one origin, so a setting the text leaves out shows up as
  // kept. The first origins line replaces the starting list and a later one adds to it, which is
  // why the third case ends with two origins and without the starting one. An origins line with no
  // value empties the list.
  for (const Case& k : cases) {
    HostSettings s;
    s.port = 1;
    s.origins = {"http://before.example"};
    error.clear();
    EXPECT_EQ(ParseSettings(k.text, s, &error), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(s.port, k.port) << k.text;
      EXPECT_EQ(s.origins, k.origins) << k.text;
    } else {
      EXPECT_NE(error.find(k.error), std::string::npos) << error;
      EXPECT_EQ(s.port, 1);  // untouched
      EXPECT_EQ(s.origins.size(), 1u);
    }
  }
}

// The private files: a folder only this user may enter, files only this user may read, and
// the cookie's secret kept across restarts.
TEST(HostSettings, PrivateFilesStayPrivate) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs out of each other's folder; the removal clears what an
  // earlier run with the same id may have left.
  const fs::path base = fs::temp_directory_path() / ("sentrova-settings-test-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Later,
  // before is just tested for null, to tell an unset variable from an empty one.
  const std::string saved = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);

  std::string folder, error;
  ASSERT_TRUE(RuntimeFolder(folder, &error)) << error;
  EXPECT_EQ(folder, (base / "sentrova").string());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(WritePrivateFile(folder + "/address", "http://127.0.0.1:1/?token=x\n", &error)) << error;
  ASSERT_EQ(::stat((folder + "/address").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string first, again;
  ASSERT_TRUE(KeptSecret(folder + "/secret", first, &error)) << error;
  EXPECT_EQ(first.size(), 32u);
  ASSERT_TRUE(KeptSecret(folder + "/secret", again, &error));
  EXPECT_EQ(again, first);
  { std::ofstream(folder + "/secret") << "short\n"; }
  // The file now holds five characters and a line end, which does not count as a secret, so a new
  // one is made and the call still succeeds.
  ASSERT_TRUE(KeptSecret(folder + "/secret", again, &error));
  EXPECT_NE(again, first);
  EXPECT_EQ(again.size(), 32u);

  // A folder others may enter is not taken, nor a symbolic link in its place.
  ::chmod(folder.c_str(), 0755);
  std::string none;
  EXPECT_FALSE(RuntimeFolder(none, &error));
  EXPECT_NE(error.find("private"), std::string::npos);
  // The folder has to go first, because a link cannot be created over an existing name. The link's
  // target has mode 0700, so its permissions give no ground for the refusal and the link itself
  // must be the cause.
  fs::remove_all(folder);
  fs::create_directories(base / "elsewhere");
  ::chmod((base / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(base / "elsewhere", folder);
  EXPECT_FALSE(RuntimeFolder(none, &error));
  EXPECT_TRUE(none.empty());

  if (before)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(base);
}

// Lines as /proc/net/tcp and tcp6 print them (little-endian words). The peer is
// 127.0.0.1:47118 (B80E), connected to the server's 127.0.0.1:40000 (9C40).
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 100 1\n"
    "   1: 0100007F:9C40 0100007F:B80E 01 00000000:00000000 00:00000000 00000000  1000        0 101 1\n"
    "   2: 0100007F:B80E 0100007F:9C40 06 00000000:00000000 03:00000F00 00000000     0        0 0 3\n"
    "   3: 0500A8C0:B80E 08080808:9C40 01 00000000:00000000 00:00000000 00000000  2000        0 102 1\n"
    "   4: garbage\n"
    "   5: 0100007F:B80E 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    65534        0 103 1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st ...\n"
    "   0: 0000000000000000FFFF00000100007F:B80E 0000000000000000FFFF00000100007F:9C40 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 104 1\n"
    "   1: 00000000000000000000000001000000:B80F 00000000000000000000000001000000:9C40 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 105 1\n";

// A row matches when its local side is the loopback address with the peer's port, its remote side
// the loopback address with the server's port, and its state is 01 (established). For 47118 and
// 40000 in kTcp, row 2 fails by its state 06, row 3 by its addresses, row 4 cannot be read, and
// row 5 gives 65534. A uid field such as 12x yields no owner rather than 12.
TEST(LoopbackPeer, TheOwnerOfThePeersSocketIsFound) {
  struct Case {
    const char* table;
    uint16_t peer, server;
    long uid;  // -1: none found
  } cases[] = {
      {kTcp, 47118, 40000, 65534},  // not the TIME_WAIT line, nor the other addresses' one
      {kTcp, 40000, 47118, 1000},   // the server's own side, seen the other way round
      {kTcp, 47119, 40000, -1},
      {kTcp6, 47118, 40000, 1001},  // IPv4-mapped
      {kTcp6, 47119, 40000, -1},    // ::1 is not the loopback address the host listens on
      {"", 47118, 40000, -1},
      {"   1: 0100007F:B80E 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 12x 0 1 1\n", 47118, 40000, -1},
  };
  for (const Case& k : cases) {
    const std::optional<uid_t> uid = LoopbackSocketOwner(k.table, k.peer, k.server);
    EXPECT_EQ(uid ? static_cast<long>(*uid) : -1L, k.uid) << k.peer << " " << k.server;
  }
}

// A live loopback connection of this process: its owner is this user, from whichever
// source the lookup takes; a port nobody connects from has none.
TEST(LoopbackPeer, ALiveConnectionsOwnerIsThisUser) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind lets the kernel choose a free one, which portOf reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto portOf = [](int fd) {
    sockaddr_in b{};
    socklen_t n = sizeof b;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &n);
    return ntohs(b.sin_port);
  };
  a.sin_port = htons(portOf(listener));
  // No accept is needed: the kernel completes the connection into the listener's backlog, and both
  // ends are then established.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  PeerTables tables;
  const std::optional<uid_t> uid = tables.Owner(portOf(client), portOf(listener));
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(tables.Owner(portOf(listener), portOf(listener)).has_value());  // the listening socket has no peer
  ::close(client);
  ::close(listener);
}

}  // namespace
