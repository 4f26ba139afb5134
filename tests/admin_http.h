// Plain HTTP/1.1 to the daemon's admin port for the end-to-end tests: one
// request per connection, the JSON reply's object, the login.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>

#include "loopback.h"

namespace tarnwick::testing {

// One request on a fresh connection ("Connection: close"); the reply's body,
// or "" when the daemon did not answer (it may have been killed meanwhile).
inline std::string Http(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& token = "") {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: " + token + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  std::string reply;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t split = reply.find("\r\n\r\n");
  return split == std::string::npos ? "" : reply.substr(split + 4);
}

inline boost::json::object JsonObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

// The login token, or "" (retried while the server comes up).
inline std::string Login(int port, const std::string& account, const std::string& password) {
  for (int i = 0; i < 200; ++i) {
    auto r = JsonObject(Http(port, "POST", "/api/login",
                             "{\"Account\":\"" + account + "\",\"Password\":\"" + password + "\"}"));
    if (r.contains("token")) return std::string(r["token"].as_string());
    usleep(10'000);
  }
  return "";
}

// The sum of CurrentConnections over every proxy of every listed rule, or -1.
inline int64_t ListedConnections(int port, const std::string& token) {
  auto r = JsonObject(Http(port, "GET", "/api/rulelist", "", token));
  if (!r.contains("data")) return -1;
  int64_t sum = 0;
  if (!r["data"].is_array()) return 0;
  for (const auto& rule : r["data"].as_array()) {
    const auto& proxies = rule.as_object().at("ProxyList");
    if (!proxies.is_array()) continue;
    for (const auto& p : proxies.as_array()) sum += p.as_object().at("CurrentConnections").as_int64();
  }
  return sum;
}

}  // namespace tarnwick::testing
