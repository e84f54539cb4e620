#include "peer.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <sstream>
#include <string>

namespace sentrova::browser {

namespace {

// A line of the table, after the header:
//   "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
//   "   3: 0100007F:9C40 0100007F:B80E 01 00000000:00000000 00:00000000 00000000  1000        0 4711 ..."
// Addresses are the bytes of the address as native 32-bit words in hexadecimal (one word for
// IPv4, four for IPv6), the port in hexadecimal; st is the state (0A listening, 06 TIME_WAIT).
constexpr int kStateTimeWait = 0x06;
constexpr int kStateListen = 0x0A;

bool Hex(std::string_view s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

// "ADDR:PORT" with a loopback IPv4 (or IPv4-mapped) address; false for any other.
bool LoopbackEndpoint(std::string_view field, uint16_t& port) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = field.substr(0, colon);
  uint32_t p = 0;
  if (!Hex(field.substr(colon + 1), p) || field.size() - colon - 1 != 4) return false;
  uint32_t words[4] = {0, 0, 0, 0};
  if (addr.size() == 8) {
    if (!Hex(addr, words[3])) return false;
    words[2] = 0;
  } else if (addr.size() == 32) {
    for (int i = 0; i < 4; ++i)
      if (!Hex(addr.substr(static_cast<size_t>(i) * 8, 8), words[i])) return false;
    in6_addr a6;
    std::memcpy(&a6, words, sizeof a6);
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  } else {
    return false;
  }
  if (words[3] != htonl(INADDR_LOOPBACK)) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

std::optional<uid_t> LoopbackSocketOwner(std::string_view table, uint16_t peerPort, uint16_t serverPort) {
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (sl.empty() || sl.back() != ':') continue;  // the header
    uint16_t lp = 0, rp = 0;
    uint32_t st = 0;
    if (!LoopbackEndpoint(local, lp) || !LoopbackEndpoint(remote, rp) || !Hex(state, st)) continue;
    if (lp != peerPort || rp != serverPort || st == kStateListen || st == kStateTimeWait) continue;
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos) continue;
    return static_cast<uid_t>(std::stoul(uid));
  }
  return std::nullopt;
}

PeerTables::PeerTables() {
  diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  fds_[0] = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  fds_[1] = ::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC);
}

PeerTables::~PeerTables() {
  if (diag_ >= 0) ::close(diag_);
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

std::optional<uid_t> PeerTables::AskKernel(uint16_t peerPort, uint16_t serverPort, bool mapped, bool* failed) {
  *failed = true;
  if (diag_ < 0) return std::nullopt;
  // One request for the one socket whose own address is 127.0.0.1:peerPort and whose
  // remote is 127.0.0.1:serverPort (IPv4, or IPv4-mapped on an IPv6 socket); no dump.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = mapped ? AF_INET6 : AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(peerPort);
  ask.request.id.idiag_dport = htons(serverPort);
  if (mapped) {
    ask.request.id.idiag_src[2] = ask.request.id.idiag_dst[2] = htonl(0xFFFF);
    ask.request.id.idiag_src[3] = ask.request.id.idiag_dst[3] = htonl(INADDR_LOOPBACK);
  } else {
    ask.request.id.idiag_src[0] = ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  }
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // The answer: one message, the socket's description or an error (ENOENT: no such socket).
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    // The kernel answers while it takes the request: nothing there means no answer.
    const ssize_t n = ::recv(diag_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<size_t>(n))) return std::nullopt;
    if (h->nlmsg_seq != sequence_) continue;  // a late answer to an earlier question
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) *failed = false;
      }
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    *failed = false;
    if (m->idiag_state == kStateTimeWait || m->idiag_state == kStateListen) return std::nullopt;
    return static_cast<uid_t>(m->idiag_uid);
  }
}

std::optional<uid_t> PeerTables::Owner(uint16_t peerPort, uint16_t serverPort) {
  bool failed4 = true, failed6 = true;
  if (auto uid = AskKernel(peerPort, serverPort, false, &failed4)) return uid;
  if (auto uid = AskKernel(peerPort, serverPort, true, &failed6)) return uid;
  if (!failed4 && !failed6) return std::nullopt;  // the kernel answered: there is no such socket
  // The kernel writes a table a page at a time as it walks its sockets. Read it in order
  // from the start (a read at an offset would walk it anew and, with sockets coming and
  // going meanwhile, could skip a line); a walk may still miss a line while others change
  // beside it, so a peer not found is looked for twice more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (int fd : fds_) {
      if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) continue;
      text_.clear();
      char buf[16384];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
      if (auto uid = LoopbackSocketOwner(text_, peerPort, serverPort)) return uid;
    }
  }
  return std::nullopt;
}

}  // namespace sentrova::browser
