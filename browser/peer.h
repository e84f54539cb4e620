#pragma once
// Who is at the other end of a loopback connection. The kernel lists every TCP socket with
// its owner in /proc/net/tcp and /proc/net/tcp6; the peer's socket is the one whose own
// address is 127.0.0.1:peerPort and whose remote address is 127.0.0.1:serverPort (IPv4, or
// IPv4-mapped in tcp6).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace sentrova::browser {

// The owner of the peer's socket in the text of one such table, nullopt when no live socket
// there matches (listening and TIME_WAIT sockets have no owner and are passed over).
// Malformed lines are passed over.
std::optional<uid_t> LoopbackSocketOwner(std::string_view table, uint16_t peerPort, uint16_t serverPort);

// The same for this machine's sockets, with what is opened once: a lookup needs no new file
// descriptor, so it works when the process has none left. The kernel's socket diagnostics
// (netlink) find the one socket at once; where they are not available, the two tables are
// read (the kernel walks all its sockets to write them). Owner is nullopt when the peer's
// socket is not found. One thread uses one object.
class PeerTables {
 public:
  PeerTables();
  ~PeerTables();
  PeerTables(const PeerTables&) = delete;
  PeerTables& operator=(const PeerTables&) = delete;
  std::optional<uid_t> Owner(uint16_t peerPort, uint16_t serverPort);

 private:
  // The socket diagnostics' answer: the owner, or not found (nullopt, *failed false), or
  // no answer to be had (*failed true).
  std::optional<uid_t> AskKernel(uint16_t peerPort, uint16_t serverPort, bool mapped, bool* failed);
  int diag_ = -1;
  uint32_t sequence_ = 0;
  int fds_[2];
  std::string text_;
};

}  // namespace sentrova::browser
