#pragma once
// A page as a program: HTTP requests and one WebSocket session to the browser host, with
// time limits on every wait. For the host's own start check, the tests and the benchmark.
// One thread uses one client.
#include <cstdint>
#include <memory>
#include <string>

namespace sentrova::browser {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string cookie;  // the "name=value" of a Set-Cookie header, "" when none
};

// GET `target` from 127.0.0.1:port with the given Host header ("" means 127.0.0.1:port)
// and Cookie header ("" sends none).
HttpReply HttpGet(uint16_t port, const std::string& target, const std::string& host = std::string(),
                  int timeoutMs = 10000, const std::string& cookie = std::string());

class PageClient {
 public:
  PageClient();
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // The Cookie header of the next Connect ("" sends none).
  void SetCookie(std::string cookie) { cookie_ = std::move(cookie); }
  // Opens the session at `target` (e.g. "/control") with the Origin header `origin` ("" sends
  // none). False when the host refused the upgrade (`httpStatus` holds
  // its status) or did not answer in time.
  bool Connect(uint16_t port, const std::string& target, const std::string& origin, int* httpStatus = nullptr,
               int timeoutMs = 10000);
  bool SendText(const std::string& text, int timeoutMs = 10000);

  struct Message {
    bool binary = false;
    std::string data;
  };
  // The next message. False when the session closed (CloseCode tells how), failed or
  // nothing came in time (TimedOut).
  bool Read(Message& message, int timeoutMs);
  bool TimedOut() const { return timedOut_; }
  uint16_t CloseCode() const;
  std::string CloseReason() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool timedOut_ = false;
  std::string cookie_;
};

}  // namespace sentrova::browser
