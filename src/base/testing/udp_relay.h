// The UDP relay tests' common ground: a client and an echoing target on
// loopback, proxies made as the relay makes them, and a fixture that stops
// every proxy it started and checks that the counts and relay tasks settled.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "base/relay_rule_options.h"
#include "base/udp_factory.h"
#include "base/udp_proxy.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

// Named, not anonymous: the fixture is one type in every test file using it.
namespace tarnwick::base::udp_testing {

using namespace std::chrono_literals;
using tarnwick::testing::BindLoopback;
using tarnwick::testing::LocalPort;
using tarnwick::testing::Loopback;
using tarnwick::testing::WaitUntil;

// A plain UDP socket on 127.0.0.1 (port 0: the kernel picks), with room
// for a burst.
inline int openUDP(int port = 0) {
  const int fd = BindLoopback(SOCK_DGRAM, port);
  const int bytes = 4 << 20;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  return fd;
}

// True when nobody holds the UDP port on 127.0.0.1.
inline bool portIsFree(int port) {
  const int fd = openUDP(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A client socket connected to the proxy (over ::1 when v6).
class Client {
 public:
  explicit Client(int proxyPort, bool v6 = false) : fd_(v6 ? openUDP6() : openUDP()) {
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      to.sin6_port = htons(static_cast<uint16_t>(proxyPort));
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
      const sockaddr_in to = Loopback(proxyPort);
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  static int openUDP6() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  bool ok() const { return fd_ >= 0; }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& data) { ::send(fd_, data.data(), data.size(), 0); }
  std::optional<std::string> Recv(std::chrono::milliseconds limit = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int Port() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
  }

 private:
  int fd_;
};

// A target on 127.0.0.1: records what arrives and answers as its handler
// says (by default an echo). The handler runs on the server's thread.
class Server {
 public:
  struct Datagram {
    int fromPort;
    std::string data;
  };
  using Handler = std::function<void(Server&, const sockaddr_in& from, const std::string& data)>;

  static void Echo(Server& s, const sockaddr_in& from, const std::string& data) {
    s.Reply(from, data);
  }

  explicit Server(Handler handler = Echo, int port = 0)
      : fd_(openUDP(port)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return LocalPort(fd_); }
  void Reply(const sockaddr_in& to, const std::string& data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::vector<Datagram> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::set<int> SourcePorts() {
    std::set<int> ports;
    for (const auto& d : Received()) ports.insert(d.fromPort);
    return ports;
  }

 private:
  void run() {
    std::string buf(70000, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string data(buf.data(), static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        received_.push_back({ntohs(from.sin_port), data});
      }
      handler_(*this, from, data);
    }
  }

  const int fd_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

inline std::shared_ptr<UDPProxy> makeProxy(int targetPort, RelayRuleOptions options = {},
                                    std::vector<std::string> balance = {},
                                    const std::string& type = "udp",
                                    const std::string& listenIP = "127.0.0.1") {
  auto list = balance.empty() ? nullptr
                              : std::make_shared<const std::vector<std::string>>(std::move(balance));
  auto p = CreateUDPProxy(type, listenIP, list ? "" : "127.0.0.1", list, 0,
                          list ? 0 : targetPort, options);
  EXPECT_OK(p);
  return std::dynamic_pointer_cast<UDPProxy>(*p);
}

inline std::string randomPayload(std::mt19937& rng, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(1, maxLen);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

class UDPRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    mark_ = lastLogStamp();
    globalBefore_ = globalCurrentConnections.load();
    tasksBefore_ = liveRelayTasks.load();
  }
  void TearDown() override {
    for (auto& p : proxies_) p->StopProxy();
    for (auto& p : proxies_) {
      EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; })) << p->String();
    }
    EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == globalBefore_; }));
    // Tasks end a moment after their proxy stops; the next test counts
    // from a settled figure.
    EXPECT_TRUE(WaitUntil([&] { return liveRelayTasks.load() == tasksBefore_; }));
  }

  // A started proxy, stopped by TearDown.
  std::shared_ptr<UDPProxy> start(std::shared_ptr<UDPProxy> p) {
    p->StartProxy();
    EXPECT_NE(0, p->ListeningPort()) << p->String();
    proxies_.push_back(p);
    return p;
  }

  static int64_t lastLogStamp() {
    const auto lines = core::WebLogsSince(0);
    return lines.empty() ? 0 : lines.back().Timestamp;
  }
  // Log lines since the test began, without the time prefix.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& l : core::WebLogsSince(mark_)) {
      std::string s = l.Log.substr(20);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }
  int countLogs(const std::string& part) const {
    int n = 0;
    for (const auto& l : logs()) n += l.find(part) != std::string::npos;
    return n;
  }

  int64_t mark_ = 0;
  int64_t globalBefore_ = 0;
  int64_t tasksBefore_ = 0;
  std::vector<std::shared_ptr<UDPProxy>> proxies_;
};

inline double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace tarnwick::base::udp_testing
