#pragma once
// The browser host's server: HTTP and WebSocket on 127.0.0.1 only (Boost.Beast), one I/O
// thread of its own. It serves the page files of one folder and admits one page session
// at a time on the WebSocket path "/control".
//
// Who may connect:
//  - only processes of the user who runs the host: a connection whose peer socket belongs
//    to another user (or cannot be found) is closed at once, before a byte is read;
//  - HTTP requests must name this host in their Host header (127.0.0.1:port or
//    localhost:port), so a foreign name that resolves to the loopback address gets nothing;
//  - a page (an .html file) is served with the session cookie, or once with the start
//    token in its query (?token=...): that answer sets the cookie (HttpOnly,
//    SameSite=Strict) and the start token is replaced by a new one (addressChanged); the
//    other page files (script, style) are not secret and are served to any page;
//  - the WebSocket upgrade needs an Origin of the allowed ones: this host's own two
//    origins, whose pages must also bring the cookie, and the operator's list, whose pages
//    are served by their own server and bring nothing else. A page refused for its origin
//    or its missing cookie is told why: the upgrade is accepted and closed at once with
//    code 4003 "this page's origin may not use the control" or 4004 "the page was not
//    opened with the host's address"; an upgrade without any Origin gets 403;
//  - a browser's preflight for a page of another address space (OPTIONS with
//    Access-Control-Request-Private-Network or -Local-Network) is granted to the allowed
//    origins only;
//  - while a page session lives, another upgrade is accepted and closed at once with code
//    4001 "another page is connected"; after a session ends, until the host has stopped
//    what it ran (SessionFinished), with 4002 "the previous page is being closed".
// Connections not yet admitted (no request yet, or between requests, or a WebSocket being
// refused) are at most maxPending; a new one beyond that closes the oldest. Each must send its request header
// within headerSeconds. When the process runs out of file descriptors the accept loop
// closes the oldest waiting connection and pauses before it accepts again.
// A message longer than maxMessageBytes closes the session with code 1009; a page whose
// requests pile up unanswered past 256 MiB, or that stops reading past 256 MiB of replies,
// with 1008.
//
// Threads: the server's own thread does all network work. NextEvent is for the one thread
// that drives the control; SendText, SendFrame and ActiveSession may be called from any
// thread. Texts to a session go out in the order they were given; of the preview frames
// only the newest waits while one is being written (older waiting ones are dropped).
#include <cstdint>
#include <deque>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

namespace sentrova::browser {

struct ServerOptions {
  std::string pageDir;               // folder of the page files
  uint16_t port = 0;                 // 0: any free port
  std::vector<std::string> origins;  // the operator's page origins, allowed beside this host's own
  std::string token;                 // the first start token (one use)
  std::string secret;                // the session cookie's value
  size_t maxMessageBytes = kMaxMessageBytes;
  size_t maxPending = 16;  // connections not yet admitted
  int headerSeconds = 5;   // time for a request's header
  // Called (on the server's thread) with the address to open, at Start and whenever the
  // start token has been used and replaced.
  std::function<void(const std::string& address)> addressChanged;
};

struct PageEvent {
  enum class Kind {
    Opened,   // a page session was admitted (text: its origin)
    Message,  // a text message of the session
    Closed,   // the session ended (text: why); the host stops what it ran, then SessionFinished
    Refused   // a connection was turned away (text: a JSON object saying why)
  };
  Kind kind = Kind::Message;
  uint64_t session = 0;
  std::string text;
};

class PageServer {
 public:
  explicit PageServer(ServerOptions options);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds 127.0.0.1:port and starts the I/O thread; false with a reason.
  bool Start(std::string* error);
  // Closes every connection and joins the I/O thread. Safe to call twice.
  void Stop();

  uint16_t Port() const { return port_; }
  // The address a person opens: http://127.0.0.1:port/?token=<the unused start token>
  std::string Address() const;
  // The allowed origins: this host's own two, then the operator's.
  const std::vector<std::string>& Origins() const { return origins_; }
  // The session cookie, "name=value" as a request carries it.
  std::string Cookie() const;

  // The next event, waiting up to timeoutMs; false when none came.
  bool NextEvent(PageEvent& event, int timeoutMs);
  // Queues a text for the session; ignored when it is no longer the live one.
  void SendText(uint64_t session, std::string text);
  // Offers a preview frame; false when the session is not the live one.
  bool SendFrame(uint64_t session, std::shared_ptr<const std::vector<uint8_t>> frame);
  // The live session, 0 when none.
  uint64_t ActiveSession() const;
  // The host has stopped what the ended session ran: the next page may connect.
  void SessionFinished(uint64_t session);

  // Called by the connections on the I/O thread.
  struct Impl;

 private:
  std::string AddressLocked() const;
  ServerOptions options_;
  std::vector<std::string> origins_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PageEvent> events_;
  size_t queuedText_ = 0;  // bytes of the events' texts
};

// Whether `a` and `b` are equal, in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);
// A new random token: 32 hexadecimal digits from the system's random source.
std::string NewToken();

}  // namespace sentrova::browser
