// Relaying through the real binary, with rules from the command line and
// from the configuration file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon_process.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// A TCP echo target for one connection and a UDP echo target, each on its own thread.
struct EchoTargets {
  int tcpPort = 0, udpPort = 0;
  int tcp = -1, udp = -1;
  std::thread tcpThread, udpThread;
  EchoTargets() {
    tcp = BoundSocket(SOCK_STREAM, tcpPort);
    listen(tcp, 16);
    udp = BoundSocket(SOCK_DGRAM, udpPort);
    tcpThread = std::thread([this] {
      const int c = accept(tcp, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) write(c, buf, static_cast<size_t>(n));
      close(c);
    });
    udpThread = std::thread([this] {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  ~EchoTargets() {
    shutdown(tcp, SHUT_RDWR);
    close(tcp);
    shutdown(udp, SHUT_RDWR);
    tcpThread.join();
    udpThread.join();
    close(udp);
  }
};

std::string TcpRoundTrip(int port, const std::string& msg) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      usleep(50'000);
      continue;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    write(fd, msg.data(), msg.size());
    shutdown(fd, SHUT_WR);  // the reply must still come back
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
  }
  return "<no listener>";
}

std::string UdpRoundTrip(int port, const std::string& msg) {
  int local = 0;
  const int fd = BoundSocket(SOCK_DGRAM, local);
  sockaddr_in a = Loopback(port);
  char buf[2048];
  for (int attempt = 0; attempt < 20; ++attempt) {
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 250'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      close(fd);
      return std::string(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return "<no reply>";
}

TEST(RelayEndToEnd, CommandLineRulesRelayTcpAndUdp) {
  EchoTargets targets;
  const int tcpListen = FreePort(SOCK_STREAM);
  const int udpListen = FreePort(SOCK_DGRAM);
  DaemonProcess d({"-p", std::to_string(FreePort(SOCK_STREAM)),
                   "tcp4@127.0.0.1:" + std::to_string(tcpListen) + "to127.0.0.1:" +
                       std::to_string(targets.tcpPort),
                   "udp4@127.0.0.1:" + std::to_string(udpListen) + "to127.0.0.1:" +
                       std::to_string(targets.udpPort)});
  EXPECT_EQ("hello over tcp", TcpRoundTrip(tcpListen, "hello over tcp")) << d.Stdout();
  EXPECT_EQ("hello over udp", UdpRoundTrip(udpListen, "hello over udp")) << d.Stdout();
}

TEST(RelayEndToEnd, FileRulesStartWhenEnabled) {
  EchoTargets targets;
  char tmpl[] = "/tmp/tarnwick-relay-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const int on = FreePort(SOCK_STREAM);
  const int off = FreePort(SOCK_STREAM);
  const std::string target = "to127.0.0.1:" + std::to_string(targets.tcpPort);
  std::ofstream(dir / "conf.json")
      << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << FreePort(SOCK_STREAM)
      << "}, \"RelayRuleList\": ["
      << "{\"Name\": \"on\", \"Configurestr\": \"tcp@127.0.0.1:" << on << target
      << "\", \"Enable\": true, \"Options\": {}},"
      << "{\"Name\": \"off\", \"Configurestr\": \"tcp@127.0.0.1:" << off << target
      << "\", \"Enable\": false, \"Options\": {}}]}";
  DaemonProcess d({"-c", (dir / "conf.json").string()});
  EXPECT_EQ("from the file", TcpRoundTrip(on, "from the file")) << d.Stdout();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(off);
  EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  close(fd);
  d.Kill();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::testing
