#include "server.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <sstream>

#include "peer.h"

namespace sentrova::browser {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 16 << 10;
constexpr size_t kMaxPageFileBytes = 4 << 20;
// A page is closed once this much waits for it, or from it.
constexpr size_t kMaxQueuedBytes = size_t{256} << 20;
constexpr uint16_t kCloseBusy = 4001;
constexpr uint16_t kCloseStopping = 4002;
constexpr uint16_t kCloseOrigin = 4003;
constexpr uint16_t kCloseNoCookie = 4004;
constexpr const char* kOriginText = "this page's origin may not use the control";
constexpr const char* kNoCookieText = "the page was not opened with the host's address";
// The pause of the accept loop when the process has no file descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);

// The value of the cookie `name` in a Cookie header, "" when absent.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::string();
}

// The value of one query parameter of a request target, "" when absent.
std::string QueryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::string();
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// A page file name: letters, digits, '_', '-' and '.', not starting with '.'.
bool PlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

const char* ContentType(std::string_view name) {
  if (EndsWith(name, ".html")) return "text/html; charset=utf-8";
  if (EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (EndsWith(name, ".png")) return "image/png";
  if (EndsWith(name, ".svg")) return "image/svg+xml";
  return nullptr;
}

bool ReadSmallFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxPageFileBytes)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

std::string RefusalText(const char* reason, const std::string& origin, const std::string& path,
                        const std::string& detail = std::string()) {
  std::string o = ValidUtf8(origin.substr(0, 200));
  std::string p = ValidUtf8(path.substr(0, 200));
  // Quote by hand: these are short and plain, but may hold anything a client sent.
  auto quote = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        q += '\\';
        q += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        q += '?';
      } else {
        q += c;
      }
    }
    return q + "\"";
  };
  return std::string("{\"reason\":") + quote(reason) + ",\"origin\":" + quote(o) + ",\"path\":" + quote(p) +
         (detail.empty() ? std::string() : ",\"detail\":" + quote(detail)) + "}";
}

}  // namespace

bool SameSecret(const std::string& a, const std::string& b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0 && !a.empty();
}

std::string NewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (errno != EINTR)
      return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : bytes) {
    t += kHex[c >> 4];
    t += kHex[c & 15];
  }
  return t;
}

// ---- Connections ----------------------------------------------------------------------

class WsSession;

// A connection that holds a descriptor without being an admitted page: one that has not
// sent its request yet (or waits between two), or a WebSocket that is being refused.
class Waiting {
 public:
  virtual ~Waiting() = default;
  // Closes the connection to make room for a newer one.
  virtual void Evict() = 0;
};

struct PageServer::Impl {
  PageServer* server = nullptr;
  // The waiting connections, oldest first (on the I/O thread only).
  std::list<std::weak_ptr<Waiting>> pending;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptPause{ioc};
  PeerTables peers;        // on the I/O thread only
  std::string startToken;  // under the server's mutex

  // Session state, under the server's mutex.
  uint64_t nextId = 1;
  uint64_t live = 0;      // the admitted session
  bool stopping = false;  // a session ended and the host has not finished stopping it
  std::map<uint64_t, std::weak_ptr<WsSession>> sessions;

  // What the connections may reach of the server.
  std::mutex& Mu() { return server->mu_; }
  const ServerOptions& Options() const { return server->options_; }
  uint16_t Port() const { return server->port_; }

  // Queues an event for the host; returns the bytes of messages now waiting.
  size_t Push(PageEvent e) {
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(server->mu_);
      server->queuedText_ += e.text.size();
      waiting = server->queuedText_;
      server->events_.push_back(std::move(e));
    }
    server->cv_.notify_all();
    return waiting;
  }

  void Accept();
  void Admit(tcp::socket socket);
  // Adds a waiting connection, closing the oldest ones beyond the limit.
  void AddPending(std::shared_ptr<Waiting> connection);
  void CloseOldestPending();
  std::string CookieName() const { return "sentrova_" + std::to_string(server->port_); }
  // Whether `token` is the unused start token; if so it is used up and replaced.
  bool UseStartToken(const std::string& token);
  bool OwnOrigin(const std::string& origin) const {
    return origin == server->origins_[0] || origin == server->origins_[1];
  }
  bool HostAllowed(std::string_view host) const {
    const std::string p = std::to_string(server->port_);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }
  bool OriginAllowed(const std::string& origin) const {
    for (const auto& o : server->origins_)
      if (o == origin) return true;
    return false;
  }
};

class WsSession : public Waiting, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, PageServer::Impl& impl) : ws_(std::move(socket)), impl_(impl) {}

  // refuse: 0 to admit the page, or the close code that tells it why it is not.
  void Run(http::request<http::string_body> req, std::string origin, uint16_t refuse = 0) {
    origin_ = std::move(origin);
    refuse_ = refuse;
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = std::chrono::seconds(30);  // a page that vanished without a word
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "sentrova-browser-host"); }));
    ws_.read_message_max(impl_.Options().maxMessageBytes);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void Send(std::shared_ptr<const std::string> text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text] {
      if (self->closing_) return;
      self->queuedBytes_ += text->size();
      if (self->queuedBytes_ > kMaxQueuedBytes) {
        self->CloseWith(websocket::close_code::policy_error, "the page does not read its messages");
        return;
      }
      self->texts_.push_back(text);
      self->Write();
    });
  }

  void SendFrame(std::shared_ptr<const std::vector<uint8_t>> frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame] {
      if (self->closing_) return;
      self->frame_ = frame;  // a frame still waiting is replaced by the newer one
      self->Write();
    });
  }

  void Evict() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
  }

  void CloseNow() {
    net::post(ws_.get_executor(),
              [self = shared_from_this()] { self->CloseWith(websocket::close_code::going_away, "the host stops"); });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;  // the handshake failed: nothing was admitted
    if (refuse_ != 0) {
      impl_.AddPending(shared_from_this());
      CloseWith(refuse_, refuse_ == kCloseOrigin ? kOriginText : kNoCookieText);
      return;
    }
    uint16_t refuse = 0;
    {
      std::lock_guard<std::mutex> lock(impl_.Mu());
      if (impl_.live != 0) {
        refuse = kCloseBusy;
      } else if (impl_.stopping) {
        refuse = kCloseStopping;
      } else {
        id_ = impl_.nextId++;
        impl_.live = id_;
        impl_.sessions[id_] = shared_from_this();
      }
    }
    if (refuse != 0) {
      impl_.AddPending(shared_from_this());
      impl_.Push({PageEvent::Kind::Refused, 0,
                  RefusalText(refuse == kCloseBusy ? "another page is connected" : "the previous page is being closed",
                              origin_, "/control")});
      CloseWith(refuse, refuse == kCloseBusy ? "another page is connected" : "the previous page is being closed");
      return;
    }
    impl_.Push({PageEvent::Kind::Opened, id_, origin_});
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Ended(ec == websocket::error::closed            ? "the page closed the connection"
            : ec == websocket::error::message_too_big ? "a message was longer than the host takes"
                                                      : "the connection was lost");
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      Send(std::make_shared<const std::string>(MalformedReply(-1, "binary messages are not part of the protocol")));
    } else {
      const size_t waiting = impl_.Push({PageEvent::Kind::Message, id_, beast::buffers_to_string(buffer_.data())});
      buffer_.consume(buffer_.size());
      if (waiting > kMaxQueuedBytes) {
        // The page sends faster than the control answers, without end.
        CloseWith(websocket::close_code::policy_error, "too many requests are waiting");
      }
    }
    Read();
  }

  void Write() {
    if (writing_ || closing_) return;
    if (!texts_.empty()) {
      // The text being written is held by its handler, not by the queue (a close empties it).
      std::shared_ptr<const std::string> t = std::move(texts_.front());
      texts_.pop_front();
      queuedBytes_ -= t->size();
      writing_ = true;
      ws_.text(true);
      ws_.async_write(net::buffer(*t), [self = shared_from_this(), t](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (!ec) self->Write();
      });
      return;
    }
    if (frame_) {
      std::shared_ptr<const std::vector<uint8_t>> f = std::move(frame_);
      frame_.reset();
      writing_ = true;
      ws_.binary(true);
      ws_.async_write(net::buffer(*f), [self = shared_from_this(), f](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (!ec) self->Write();
      });
    }
  }

  void CloseWith(uint16_t code, const char* reason) {
    if (closing_) return;
    closing_ = true;
    texts_.clear();
    queuedBytes_ = 0;
    frame_.reset();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = shared_from_this()](beast::error_code) {});
  }

  void Ended(const char* why) {
    if (id_ == 0 || ended_) return;
    ended_ = true;
    {
      std::lock_guard<std::mutex> lock(impl_.Mu());
      impl_.sessions.erase(id_);
      if (impl_.live == id_) {
        impl_.live = 0;
        impl_.stopping = true;
      }
    }
    impl_.Push({PageEvent::Kind::Closed, id_, why});
  }

  websocket::stream<beast::tcp_stream> ws_;
  PageServer::Impl& impl_;
  beast::flat_buffer buffer_;
  std::string origin_;
  uint16_t refuse_ = 0;
  uint64_t id_ = 0;
  bool ended_ = false;
  bool writing_ = false;
  bool closing_ = false;
  std::deque<std::shared_ptr<const std::string>> texts_;
  size_t queuedBytes_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> frame_;
};

class HttpSession : public Waiting, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, PageServer::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}

  void Run() { Read(); }

  void Evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(1024);
    stream_.expires_after(std::chrono::seconds(impl_.Options().headerSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    const std::string target(req.target());
    const std::string origin(req[http::field::origin]);
    if (!impl_.HostAllowed(req[http::field::host])) {
      Refuse(req, http::status::forbidden, "This host answers only to 127.0.0.1 and localhost.\n",
             RefusalText("host", std::string(req[http::field::host]), target));
      return;
    }
    const bool cookie = SameSecret(CookieValue(req[http::field::cookie], impl_.CookieName()), impl_.Options().secret);
    if (websocket::is_upgrade(req)) {
      if (PathOf(target) != "/control") {
        Refuse(req, http::status::not_found, "No such connection.\n", RefusalText("path", origin, target));
        return;
      }
      if (origin.empty()) {
        Refuse(req, http::status::forbidden, "The connection needs a page's origin.\n",
               RefusalText("origin", origin, "/control"));
        return;
      }
      uint16_t refuse = 0;
      if (!impl_.OriginAllowed(origin)) {
        refuse = kCloseOrigin;
        impl_.Push({PageEvent::Kind::Refused, 0, RefusalText("origin", origin, "/control")});
      } else if (impl_.OwnOrigin(origin) && !cookie) {
        refuse = kCloseNoCookie;
        impl_.Push({PageEvent::Kind::Refused, 0, RefusalText("token", origin, "/control")});
      }
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), impl_)->Run(std::move(req), origin, refuse);
      return;
    }
    if (req.method() == http::verb::options) {
      Preflight(req, origin);
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Respond(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Only GET.\n", false);
      return;
    }
    std::string_view path = PathOf(req.target());
    std::string name = path == "/" ? std::string("index.html") : std::string(path.substr(1));
    const char* type = ContentType(name);
    std::string body;
    if (!PlainFileName(name) || type == nullptr || !ReadSmallFile(impl_.Options().pageDir + "/" + name, body)) {
      const std::string& dir = impl_.Options().pageDir;
      Respond(req, http::status::not_found, "text/plain; charset=utf-8",
              ::access(dir.c_str(), R_OK | X_OK) == 0 ? std::string("Not found.\n")
                                                      : "Not found: the page folder " + dir + " cannot be read.\n",
              false);
      return;
    }
    const bool page = EndsWith(name, ".html");
    bool setCookie = false;
    if (page && !cookie) {
      const std::string token = QueryValue(target, "token");
      if (req.method() != http::verb::get || !impl_.UseStartToken(token)) {
        Refuse(req, http::status::forbidden,
               "This page needs the address sentrova-browser-host wrote at its start (each address opens "
               "once; the host writes the next one in its address file).\n",
               RefusalText("token", origin, std::string(path)));
        return;
      }
      setCookie = true;
    }
    Respond(req, http::status::ok, type, std::move(body), page, false, setCookie);
  }

  // A browser asks whether a page of another address space may reach this host.
  void Preflight(const http::request<http::string_body>& req, const std::string& origin) {
    const bool privateNetwork = req["Access-Control-Request-Private-Network"] == "true";
    const bool localNetwork = req["Access-Control-Request-Local-Network"] == "true";
    if (origin.empty() || !impl_.OriginAllowed(origin)) {
      Refuse(req, http::status::forbidden, "This page's origin may not use the control.\n",
             RefusalText("origin", origin, std::string(PathOf(req.target()))));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::no_content, req.version());
    res->set(http::field::server, "sentrova-browser-host");
    res->set(http::field::access_control_allow_origin, origin);
    res->set(http::field::access_control_allow_methods, "GET");
    res->set(http::field::vary, "Origin");
    res->set(http::field::access_control_max_age, "600");
    if (privateNetwork) res->set("Access-Control-Allow-Private-Network", "true");
    if (localNetwork) res->set("Access-Control-Allow-Local-Network", "true");
    res->prepare_payload();
    res->keep_alive(req.keep_alive());
    Write(res);
  }

  void Write(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  void Refuse(const http::request<http::string_body>& req, http::status status, const char* text, std::string why) {
    impl_.Push({PageEvent::Kind::Refused, 0, std::move(why)});
    Respond(req, status, "text/plain; charset=utf-8", text, false, true);
  }

  void Respond(const http::request<http::string_body>& req, http::status status, const char* type, std::string body,
               bool page, bool close = false, bool setCookie = false) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::server, "sentrova-browser-host");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    res->set("Referrer-Policy", "no-referrer");
    if (page) {
      const std::string p = std::to_string(impl_.Port());
      res->set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
               "connect-src 'self' ws://127.0.0.1:" +
                   p + " ws://localhost:" + p + "; frame-ancestors 'none'");
    }
    if (setCookie) {
      // No lifetime: the browser forgets it when it ends; the host keeps the value across
      // its own restarts, so a reload after one finds the host again.
      res->set(http::field::set_cookie,
               impl_.CookieName() + "=" + impl_.Options().secret + "; Path=/; HttpOnly; SameSite=Strict");
    }
    const bool head = req.method() == http::verb::head;
    res->body() = head ? std::string() : std::move(body);
    res->prepare_payload();
    res->keep_alive(!close && req.keep_alive());
    Write(res);
  }

  beast::tcp_stream stream_;
  PageServer::Impl& impl_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
};

void PageServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      Admit(std::move(socket));
      Accept();
      return;
    }
    if (ec == net::error::connection_aborted) {
      Accept();  // the peer left before it was accepted
      return;
    }
    // Out of file descriptors (or memory): accepting again at once would fail again at
    // once, for as long as the waiting connection stays. Make room and pause.
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
      CloseOldestPending();
    acceptPause.expires_after(kAcceptPause);
    acceptPause.async_wait([this](beast::error_code e) {
      if (!e && acceptor.is_open()) Accept();
    });
  });
}

void PageServer::Impl::Admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  // Only the user who runs the host: the peer's socket must be this user's.
  const std::optional<uid_t> uid = peers.Owner(peer.port(), server->port_);
  if (!uid || *uid != ::geteuid()) {
    socket.close(ec);
    const std::string who = uid ? "the connection comes from another user (uid " + std::to_string(*uid) + ")"
                                : "the connection's owner was not found";
    Push({PageEvent::Kind::Refused, 0, RefusalText("user", "", "", who)});
    return;
  }
  // Small messages and frames go out at once, not held back to fill a packet.
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<HttpSession>(std::move(socket), *this);
  AddPending(session);
  session->Run();
}

void PageServer::Impl::AddPending(std::shared_ptr<Waiting> connection) {
  pending.remove_if([](const std::weak_ptr<Waiting>& w) { return w.expired(); });
  while (pending.size() >= server->options_.maxPending && !pending.empty()) CloseOldestPending();
  pending.push_back(connection);
}

void PageServer::Impl::CloseOldestPending() {
  while (!pending.empty()) {
    std::shared_ptr<Waiting> oldest = pending.front().lock();
    pending.pop_front();
    if (oldest) {
      oldest->Evict();
      return;
    }
  }
}

bool PageServer::Impl::UseStartToken(const std::string& token) {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(server->mu_);
    if (!SameSecret(token, startToken)) return false;
    startToken = NewToken();
    address = server->AddressLocked();
  }
  if (server->options_.addressChanged) server->options_.addressChanged(address);
  return true;
}

// ---- Server ---------------------------------------------------------------------------

PageServer::PageServer(ServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->server = this;
}

PageServer::~PageServer() { Stop(); }

bool PageServer::Start(std::string* error) {
  try {
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options_.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    port_ = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot listen on 127.0.0.1:") + std::to_string(options_.port) + ": " + e.what();
    return false;
  }
  if (options_.secret.empty()) options_.secret = NewToken();
  origins_ = {"http://127.0.0.1:" + std::to_string(port_), "http://localhost:" + std::to_string(port_)};
  for (const auto& o : options_.origins)
    if (o != origins_[0] && o != origins_[1]) origins_.push_back(o);
  impl_->startToken = options_.token.empty() ? NewToken() : options_.token;
  if (options_.addressChanged) options_.addressChanged(Address());
  impl_->Accept();
  thread_ = std::thread([this] { impl_->ioc.run(); });
  return true;
}

void PageServer::Stop() {
  if (!thread_.joinable()) return;
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->acceptPause.cancel();
    std::vector<std::shared_ptr<WsSession>> open;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : impl_->sessions)
        if (auto p = s.second.lock()) open.push_back(p);
    }
    for (auto& s : open) s->CloseNow();
  });
  // Give the closing handshakes a moment, then end whatever is left.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    impl_->ioc.stop();
  });
  thread_.join();
  stopper.join();
}

std::string PageServer::Address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return AddressLocked();
}

std::string PageServer::AddressLocked() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + impl_->startToken;
}

std::string PageServer::Cookie() const { return impl_->CookieName() + "=" + options_.secret; }

bool PageServer::NextEvent(PageEvent& event, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] { return !events_.empty(); }))
    return false;
  event = std::move(events_.front());
  events_.pop_front();
  queuedText_ -= event.text.size();
  return true;
}

void PageServer::SendText(uint64_t session, std::string text) {
  std::shared_ptr<WsSession> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session == 0 || impl_->live != session) return;
    auto it = impl_->sessions.find(session);
    if (it != impl_->sessions.end()) s = it->second.lock();
  }
  if (s) s->Send(std::make_shared<const std::string>(std::move(text)));
}

bool PageServer::SendFrame(uint64_t session, std::shared_ptr<const std::vector<uint8_t>> frame) {
  std::shared_ptr<WsSession> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session == 0 || impl_->live != session) return false;
    auto it = impl_->sessions.find(session);
    if (it != impl_->sessions.end()) s = it->second.lock();
  }
  if (!s) return false;
  s->SendFrame(std::move(frame));
  return true;
}

uint64_t PageServer::ActiveSession() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->live;
}

void PageServer::SessionFinished(uint64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  (void)session;  // sessions end one at a time: the one that ended is the one stopped
  impl_->stopping = false;
}

}  // namespace sentrova::browser
