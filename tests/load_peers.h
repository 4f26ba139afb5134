// Load peers for the relay's load tests: an epoll TCP echo target, a UDP
// echo target, a driver of many TCP connections that checks every byte that
// comes back, and a driver of many UDP clients that checks sequence numbers.
// Everything is bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loopback.h"

namespace tarnwick::testing {

// A count from the environment (for the bench scripts), or `fallback`.
inline long EnvCount(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Raises this process's descriptor limit to at least `n`; false when the
// hard limit does not allow it.
inline bool RaiseOwnFileLimit(rlim_t n) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) {
    rlimit both{n, n};
    if (setrlimit(RLIMIT_NOFILE, &both) == 0) return true;  // root may raise the hard one
    return false;
  }
  lim.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Byte `i` of connection `seed`'s stream: random-looking, cheap to
// regenerate, so no connection keeps what it sent.
inline uint8_t StreamByte(uint64_t seed, uint64_t i) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (i & 7)));
}

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A TCP echo target on loopback for thousands of connections, one thread.
class EchoTarget {
 public:
  EchoTarget() {
    listen_ = BoundSocket(SOCK_STREAM, port_);
    listen(listen_, 4096);
    SetNonBlocking(listen_);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.ptr = nullptr}};
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoTarget() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    close(ep_);
    close(listen_);
  }
  int Port() const { return port_; }

 private:
  struct Conn {
    int fd;
    std::vector<char> pending;
    size_t off = 0;
  };
  void watch(Conn& c) {
    epoll_event ev{c.off < c.pending.size() ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN}, {.ptr = &c}};
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }
  void drop(Conn& c) {
    const int fd = c.fd;
    close(fd);
    conns_.erase(fd);
  }
  void run() {
    std::vector<epoll_event> events(256);
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) {
          int fd;
          while ((fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            auto& c = conns_[fd];
            c.fd = fd;
            epoll_event ev{EPOLLIN, {.ptr = &c}};
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
          }
          continue;
        }
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        if (c.off < c.pending.size()) {  // finish the last write first
          const ssize_t w = send(c.fd, c.pending.data() + c.off, c.pending.size() - c.off,
                                 MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) {
            drop(c);
            continue;
          }
          if (w > 0) c.off += static_cast<size_t>(w);
          if (c.off == c.pending.size()) watch(c);
          continue;
        }
        const ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(c);
          continue;
        }
        if (r < 0) continue;
        const ssize_t w = send(c.fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          drop(c);
          continue;
        }
        const size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        if (done < static_cast<size_t>(r)) {
          c.pending.assign(buf.data() + done, buf.data() + r);
          c.off = 0;
          watch(c);
        }
      }
    }
  }

  int listen_ = -1, port_ = 0, ep_ = -1;
  std::atomic<bool> stop_{false};
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

// A UDP echo target on loopback.
class UdpEchoTarget {
 public:
  UdpEchoTarget() {
    fd_ = BoundSocket(SOCK_DGRAM, port_);
    const int bytes = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    timeval tv{0, 20'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEchoTarget() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TcpLoadResult {
  long completed = 0;   // connections whose every byte came back intact
  long corrupted = 0;   // a byte came back other than it was sent
  long cut = 0;         // ended (end of stream, reset, refused) before the last byte
  long connected = 0;   // connections the relay accepted
  long heldAtOnce = 0;  // open at the moment every survivor had finished
};

// `n` connections to `port`, each sending `bytes` of its own stream and
// checking the echo byte by byte. With `hold`, every finished connection
// stays open until all have finished (so they are all held at once) and
// `atPeak` runs then. Ends at `deadline` or when `stop` is set.
inline TcpLoadResult RunTcpLoad(int port, long n, size_t bytes, std::chrono::seconds limit,
                                bool hold, const std::function<void()>& atPeak = {},
                                const std::atomic<bool>* stop = nullptr) {
  struct Conn {
    int fd = -1;
    uint64_t seed = 0;
    size_t sent = 0, got = 0;
    bool connected = false, done = false;
  };
  TcpLoadResult res;
  std::vector<Conn> conns(static_cast<size_t>(n));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const sockaddr_in to = Loopback(port);
  long open = 0;
  for (long i = 0; i < n; ++i) {
    Conn& c = conns[static_cast<size_t>(i)];
    c.seed = static_cast<uint64_t>(i) + 1;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      ++res.cut;
      c.done = true;
      continue;
    }
    connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    epoll_event ev{EPOLLIN | EPOLLOUT, {.ptr = &c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++open;
  }
  std::vector<uint8_t> out(64 * 1024), in(64 * 1024);
  std::vector<epoll_event> events(512);
  long finished = res.cut;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto end = [&](Conn& c, bool ok) {
    c.done = true;
    ++finished;
    if (ok) {
      ++res.completed;
      if (hold) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
      }
    } else {
      ++res.cut;
    }
    close(c.fd);
    c.fd = -1;
    --open;
  };
  while (finished < n && std::chrono::steady_clock::now() < deadline && !(stop && *stop)) {
    const int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < k; ++e) {
      Conn& c = *static_cast<Conn*>(events[e].data.ptr);
      if (c.done) continue;
      if (!c.connected && (events[e].events & EPOLLOUT) && !(events[e].events & EPOLLERR)) {
        c.connected = true;
        ++res.connected;
      }
      if (events[e].events & EPOLLIN) {
        ssize_t r;
        while ((r = recv(c.fd, in.data(), in.size(), 0)) > 0) {
          for (ssize_t j = 0; j < r; ++j) {
            if (in[static_cast<size_t>(j)] != StreamByte(c.seed, c.got + static_cast<size_t>(j))) {
              ++res.corrupted;
              r = -2;
              break;
            }
          }
          if (r == -2) break;
          c.got += static_cast<size_t>(r);
        }
        if (r == -2 || r == 0 || (r < 0 && errno != EAGAIN) || c.got > bytes) {
          end(c, false);
          continue;
        }
        if (c.got == bytes) {
          end(c, true);
          continue;
        }
      }
      if ((events[e].events & (EPOLLERR | EPOLLHUP)) && !(events[e].events & EPOLLIN)) {
        end(c, false);
        continue;
      }
      if ((events[e].events & EPOLLOUT) && c.sent < bytes) {
        for (;;) {
          const size_t len = std::min(out.size(), bytes - c.sent);
          for (size_t j = 0; j < len; ++j) out[j] = StreamByte(c.seed, c.sent + j);
          const ssize_t w = send(c.fd, out.data(), len, MSG_NOSIGNAL);
          if (w <= 0) break;
          c.sent += static_cast<size_t>(w);
          if (c.sent == bytes) {
            epoll_event ev{EPOLLIN, {.ptr = &c}};
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            break;
          }
        }
      }
    }
  }
  res.heldAtOnce = open;
  if (atPeak) atPeak();
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
  return res;
}

struct UdpLoadResult {
  long completed = 0;     // clients that got every echo in order
  long misdelivered = 0;  // an echo of another client, or a sequence ahead of the one sent
  long resent = 0;        // datagrams sent again after 300 ms without an echo
};

// `n` UDP clients, each sending `rounds` datagrams one at a time ("id seq"
// padded to a length of its own) and waiting for the echo of each.
inline UdpLoadResult RunUdpLoad(int port, long n, int rounds, std::chrono::seconds limit) {
  struct Client {
    int fd = -1;
    uint32_t id = 0, seq = 0;
    std::chrono::steady_clock::time_point sentAt;
    bool done = false;
  };
  UdpLoadResult res;
  std::vector<Client> clients(static_cast<size_t>(n));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const sockaddr_in to = Loopback(port);
  auto datagram = [](const Client& c) {
    std::string d(16 + (c.id * 7 + c.seq * 13) % 1000, '\0');
    std::memcpy(d.data(), &c.id, 4);
    std::memcpy(d.data() + 4, &c.seq, 4);
    for (size_t j = 8; j < d.size(); ++j) d[j] = static_cast<char>(StreamByte(c.id, c.seq * 4096 + j));
    return d;
  };
  auto sendNext = [&](Client& c) {
    const std::string d = datagram(c);
    send(c.fd, d.data(), d.size(), 0);
    c.sentAt = std::chrono::steady_clock::now();
  };
  for (long i = 0; i < n; ++i) {
    Client& c = clients[static_cast<size_t>(i)];
    c.id = static_cast<uint32_t>(i);
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    epoll_event ev{EPOLLIN, {.ptr = &c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    sendNext(c);
  }
  std::vector<epoll_event> events(512);
  char buf[2048];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (res.completed < n && std::chrono::steady_clock::now() < deadline) {
    const int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < k; ++e) {
      Client& c = *static_cast<Client*>(events[e].data.ptr);
      ssize_t r;
      while ((r = recv(c.fd, buf, sizeof buf, 0)) > 0) {
        if (c.done) continue;
        uint32_t id, seq;
        std::memcpy(&id, buf, 4);
        std::memcpy(&seq, buf + 4, 4);
        if (id != c.id || seq > c.seq || datagram(Client{.id = id, .seq = seq}) != std::string(buf, static_cast<size_t>(r))) {
          ++res.misdelivered;
          continue;
        }
        if (seq < c.seq) continue;  // the echo of a datagram sent twice
        if (++c.seq == static_cast<uint32_t>(rounds)) {
          c.done = true;
          ++res.completed;
        } else {
          sendNext(c);
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : clients) {
      if (!c.done && now - c.sentAt > std::chrono::milliseconds(300)) {
        ++res.resent;
        sendNext(c);
      }
    }
  }
  for (auto& c : clients) close(c.fd);
  close(ep);
  return res;
}

}  // namespace tarnwick::testing
