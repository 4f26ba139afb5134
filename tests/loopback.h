// Loopback sockets for every test program (the folders' tests and the
// end-to-end ones): free ports, listeners, clients with a receive timeout, a
// poll for a listening port, a TCP echo, a wait for the peer's close and a
// wait for any condition.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testing {

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to a free loopback port (given back in `port`), with a
// 5-second receive timeout.
inline int BoundSocket(int type, int& port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline int ListenLoopback(int& port) {
  const int fd = BoundSocket(SOCK_STREAM, port);
  listen(fd, 16);
  return fd;
}

// A port that is free now, above the kernel's ephemeral range (61000 and
// up), so that the thousands of connections the load tests open in parallel
// cannot take it before the daemon under test binds it.
inline int FreePort(int type = SOCK_STREAM) {
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 61000 + static_cast<int>(next++ * 2654435761u % 4500u);
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  int port = 0;
  close(BoundSocket(type, port));
  return port;
}

// A connected TCP client with a 5-second receive timeout, or -1.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether something listens on the port, polled until the timeout.
inline bool CanConnect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(50'000);
  }
}

// A socket bound to 127.0.0.1:port (0: any free port), or -1.
inline int BindLoopback(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The local port of a bound socket.
inline int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// n distinct ports free on 127.0.0.1 right now: for TCP, or (bothProtocols)
// for TCP and UDP alike.
inline std::vector<int> FreePorts(size_t n, bool bothProtocols = false) {
  std::vector<int> fds, ports;
  while (ports.size() < n) {
    const int t = BindLoopback(SOCK_STREAM, 0);
    const int port = LocalPort(t);
    fds.push_back(t);
    if (bothProtocols) {
      const int u = BindLoopback(SOCK_DGRAM, port);
      if (u < 0) continue;
      fds.push_back(u);
    }
    ports.push_back(port);
  }
  for (int fd : fds) close(fd);
  return ports;
}

// A TCP echo on a free loopback port: every accepted connection echoes on a
// thread of its own until its client closes.
class TcpEcho {
 public:
  TcpEcho() : fd_(BindLoopback(SOCK_STREAM, 0)) {
    listen(fd_, 16);
    port_ = LocalPort(fd_);
    thread_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        conns.emplace_back([c] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          close(c);
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~TcpEcho() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// Whether a TCP connect to 127.0.0.1:port succeeds now (no waiting).
inline bool TcpListening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// True when the peer closed (end of stream or reset) within 10 s.
inline bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends all of data; stops early where the peer is gone.
inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until n bytes, end of stream, an error or the receive timeout: fewer
// than n bytes back means one of the last three.
inline std::string ReadUpTo(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t m = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (m <= 0) break;
    out.append(buf, static_cast<size_t>(m));
  }
  return out;
}

// Polls done every 20 ms until it holds or the limit passes; whether it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(20'000);
  }
  return true;
}

}  // namespace tarnwick::testing
