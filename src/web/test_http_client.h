// A small blocking HTTP/1.1 client over loopback for the admin server's
// tests. One connection per call unless a Connection is kept.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarnwick::web::testing {

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // set when the exchange failed

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, name)) return v;
    return {};
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, name)) return true;
    return false;
  }
};

class HttpConnection {
 public:
  // from: the loopback source address to connect from (any 127.x.y.z).
  explicit HttpConnection(uint16_t port, const char* host = "127.0.0.1", const char* from = nullptr)
      : socket_(ioc_) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    if (from != nullptr) {
      socket_.open(ip::tcp::v4(), ec);
      if (!ec) socket_.bind({ip::make_address(from), 0}, ec);
    }
    if (!ec) socket_.connect({ip::make_address(host), port}, ec);
    if (ec) connectError_ = ec.message();
    // Generous: a loaded CI host may be slow, but a test must never hang.
    timeval tv{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  HttpResult Send(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = "", bool keepAlive = false) {
    namespace http = boost::beast::http;
    HttpResult out;
    if (!connectError_.empty()) {
      out.error = connectError_;
      return out;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) {
      if (boost::beast::iequals(k, "Host")) {
        req.set(http::field::host, v);  // a test's own Host replaces the default
      } else {
        req.insert(k, v);
      }
    }
    req.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    req.keep_alive(keepAlive);
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
    http::response<http::string_body> res;
    do {  // interim answers (100 Continue) come before the real one
      http::response_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      if (method == "HEAD") parser.skip(true);
      http::read(socket_, buffer_, parser, ec);
      if (ec) {
        out.error = ec.message();
        return out;
      }
      res = parser.release();
    } while (res.result_int() / 100 == 1);
    out.status = res.result_int();
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
  }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string connectError_;
};

// A raw TCP client for hostile requests: connects from a chosen loopback
// source address (any 127.x.y.z), sends whatever it is given, reads until
// the server closes.
class RawClient {
 public:
  RawClient(uint16_t port, const char* from = "127.0.0.1") : socket_(ioc_) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    socket_.open(ip::tcp::v4(), ec);
    if (!ec) socket_.bind({ip::make_address(from), 0}, ec);
    if (!ec) socket_.connect({ip::make_address("127.0.0.1"), port}, ec);
    error_ = ec;
  }
  bool Connected() const { return !error_ && socket_.is_open(); }

  // false once the connection is broken.
  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) error_ = ec;
    return !ec;
  }
  // Sends without waiting (a trickle): false when the socket is broken.
  bool SendNow(std::string_view bytes) {
    const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }

  struct Read {
    std::string data;
    bool closed = false;  // the server closed (or reset) the connection
  };
  // Reads until the connection ends or `wait` passes.
  Read ReadUntilClosed(std::chrono::milliseconds wait) {
    Read r;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return r;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      r.data.append(buf, static_cast<size_t>(n));
    }
  }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::system::error_code error_;
};

inline HttpResult Fetch(uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "") {
  HttpConnection c(port);
  return c.Send(method, target, headers, body);
}

}  // namespace tarnwick::web::testing
