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

// The same from this machine's tables, opened once: a lookup needs no new file descriptor,
// so it works when the process has none left. Owner is nullopt when neither table lists
// the peer (or neither could be opened). One thread uses one object.
class PeerTables {
 public:
  PeerTables();
  ~PeerTables();
  PeerTables(const PeerTables&) = delete;
  PeerTables& operator=(const PeerTables&) = delete;
  std::optional<uid_t> Owner(uint16_t peerPort, uint16_t serverPort);

 private:
  int fds_[2];
  std::string text_;
};

}  // namespace sentrova::browser
