// A small blocking HTTP/1.1 client over loopback for the admin server's
// tests. One connection per call unless a Connection is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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
  explicit HttpConnection(uint16_t port, const char* host = "127.0.0.1")
      : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address(host), port}, ec);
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
    for (const auto& [k, v] : headers) req.insert(k, v);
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

inline HttpResult Fetch(uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "") {
  HttpConnection c(port);
  return c.Send(method, target, headers, body);
}

}  // namespace tarnwick::web::testing
