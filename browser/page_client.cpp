#include "page_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>

namespace sentrova::browser {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Runs the context until `done` or the time passes; false on time-out (the operation is
// cancelled and run to its end).
bool RunFor(net::io_context& ioc, const bool& done, int timeoutMs, beast::tcp_stream& stream) {
  ioc.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done && std::chrono::steady_clock::now() < until) ioc.run_one_until(until);
  if (done) return true;
  stream.cancel();
  ioc.restart();
  while (!done) ioc.run_one_for(std::chrono::seconds(5));
  return false;
}

tcp::endpoint Loopback(uint16_t port) { return tcp::endpoint(net::ip::make_address("127.0.0.1"), port); }

}  // namespace

HttpReply HttpGet(uint16_t port, const std::string& target, const std::string& host, int timeoutMs,
                  const std::string& cookie) {
  HttpReply reply;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(Loopback(port), ec);
  if (ec) return reply;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  req.keep_alive(false);
  http::write(stream, req, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  bool done = false;
  http::async_read(stream, buffer, res, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunFor(ioc, done, timeoutMs, stream) || ec) return reply;
  reply.status = static_cast<int>(res.result_int());
  reply.body = std::move(res.body());
  const std::string setCookie(res[http::field::set_cookie]);
  reply.cookie = setCookie.substr(0, setCookie.find(';'));
  return reply;
}

struct PageClient::Impl {
  net::io_context ioc;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
};

PageClient::PageClient() : impl_(std::make_unique<Impl>()) {}
PageClient::~PageClient() { Close(); }

bool PageClient::Connect(uint16_t port, const std::string& target, const std::string& origin, int* httpStatus,
                         int timeoutMs) {
  if (httpStatus) *httpStatus = 0;
  impl_->ws.emplace(impl_->ioc);
  beast::error_code ec;
  beast::get_lowest_layer(*impl_->ws).socket().connect(Loopback(port), ec);
  if (ec) return false;
  beast::get_lowest_layer(*impl_->ws).socket().set_option(tcp::no_delay(true), ec);
  impl_->ws->set_option(websocket::stream_base::decorator([origin, cookie = cookie_](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  impl_->ws->read_message_max(size_t{64} << 20);
  websocket::response_type res;
  bool done = false;
  impl_->ws->async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  const bool inTime = RunFor(impl_->ioc, done, timeoutMs, beast::get_lowest_layer(*impl_->ws));
  if (httpStatus) *httpStatus = static_cast<int>(res.result_int());
  if (!inTime || ec) {
    impl_->ws.reset();
    return false;
  }
  return true;
}

bool PageClient::SendText(const std::string& text, int timeoutMs) {
  if (!impl_->ws) return false;
  impl_->ws->text(true);
  beast::error_code ec;
  bool done = false;
  impl_->ws->async_write(net::buffer(text), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  return RunFor(impl_->ioc, done, timeoutMs, beast::get_lowest_layer(*impl_->ws)) && !ec;
}

bool PageClient::Read(Message& message, int timeoutMs) {
  timedOut_ = false;
  if (!impl_->ws) return false;
  beast::error_code ec;
  bool done = false;
  impl_->buffer.consume(impl_->buffer.size());
  impl_->ws->async_read(impl_->buffer, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunFor(impl_->ioc, done, timeoutMs, beast::get_lowest_layer(*impl_->ws))) {
    timedOut_ = true;
    return false;
  }
  if (ec) return false;
  message.binary = !impl_->ws->got_text();
  message.data = beast::buffers_to_string(impl_->buffer.data());
  return true;
}

uint16_t PageClient::CloseCode() const { return impl_->ws ? static_cast<uint16_t>(impl_->ws->reason().code) : 0; }

std::string PageClient::CloseReason() const {
  return impl_->ws ? std::string(impl_->ws->reason().reason.c_str()) : std::string();
}

void PageClient::Close() {
  if (!impl_->ws) return;
  if (impl_->ws->is_open()) {
    bool done = false;
    impl_->ws->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    RunFor(impl_->ioc, done, 5000, beast::get_lowest_layer(*impl_->ws));
  }
  impl_->ws.reset();
}

}  // namespace sentrova::browser
