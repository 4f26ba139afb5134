// PROXY headers against an independent peer: haproxy reads the header the
// relay sends, and sends the header the relay reads. Skipped where haproxy
// is not installed (scripts/setup.sh installs it).
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/tcp_proxy.h"
#include "core/format.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "loopback.h"

extern char** environ;

namespace tarnwick::base {
namespace {

using tarnwick::testing::CanConnect;
using tarnwick::testing::Connect;
using tarnwick::testing::FreePort;
using tarnwick::testing::ListenLoopback;

std::string findHaproxy() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin"}) {
    const std::string path = std::string(dir) + "/haproxy";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// haproxy in the foreground with the given proxies; stopped by pid.
class Haproxy {
 public:
  Haproxy(const std::string& binary, const std::string& sections) {
    char dir[] = "/tmp/tw-haproxy-XXXXXX";
    dir_ = ::mkdtemp(dir);
    const std::string cfg = dir_ + "/haproxy.cfg";
    std::ofstream(cfg) << "global\n  log stderr format raw local0 err\n"
                       << "defaults\n  timeout connect 5s\n  timeout client 10s\n"
                       << "  timeout server 10s\n"
                       << sections;
    const char* argv[] = {binary.c_str(), "-db", "-q", "-f", cfg.c_str(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Haproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  bool running() const { return pid_ > 0; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::shared_ptr<TCPProxy> startProxy(int targetPort, RelayRuleOptions o) {
  auto p = CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort, o);
  EXPECT_OK(p);
  auto proxy = std::dynamic_pointer_cast<TCPProxy>(*p);
  proxy->StartProxy();
  return proxy;
}

class ProxyProtocolPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    haproxy_ = findHaproxy();
    if (haproxy_.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup.sh installs it)";
  }
  std::string haproxy_;
};

// haproxy with accept-proxy answers with the client address it was told.
TEST_F(ProxyProtocolPeer, HaproxyReadsTheHeaderTheRelaySends) {
  const int port = FreePort();
  Haproxy peer(haproxy_, core::Sprintf(
                             "frontend echo\n  mode http\n  bind 127.0.0.1:%d accept-proxy\n"
                             "  http-request return status 200 content-type text/plain "
                             "lf-string \"%%[src] %%[src_port] %%[dst_port]\"\n",
                             port));
  ASSERT_TRUE(peer.running());
  ASSERT_TRUE(CanConnect(port));
  for (const char* version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    RelayRuleOptions o;
    o.ProxyProtocolSend = version;
    auto proxy = startProxy(port, o);
    const int client = Connect(proxy->ListeningPort());
    ASSERT_GE(client, 0);
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(client, req.data(), req.size(), MSG_NOSIGNAL));
    const std::string reply = readAll(client);
    const std::string want =
        core::Sprintf("127.0.0.1 %d %d", localPort(client), proxy->ListeningPort());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + want)) << reply;
    ::close(client);
    proxy->StopProxy();
  }
}

// haproxy in front with send-proxy / send-proxy-v2: the relay takes the
// header off and passes the client it names on in its own header.
TEST_F(ProxyProtocolPeer, TheRelayReadsTheHeaderHaproxySends) {
  int targetPort = 0;
  const int target = ListenLoopback(targetPort);
  RelayRuleOptions o;
  o.ProxyProtocolTrusted = {"127.0.0.1"};
  o.ProxyProtocolSend = "v1";
  auto proxy = startProxy(targetPort, o);
  const int v1Port = FreePort(), v2Port = FreePort();
  Haproxy peer(haproxy_, core::Sprintf("listen front1\n  mode tcp\n  bind 127.0.0.1:%d\n"
                                       "  server relay 127.0.0.1:%d send-proxy\n"
                                       "listen front2\n  mode tcp\n  bind 127.0.0.1:%d\n"
                                       "  server relay 127.0.0.1:%d send-proxy-v2\n",
                                       v1Port, proxy->ListeningPort(), v2Port,
                                       proxy->ListeningPort()));
  ASSERT_TRUE(peer.running());
  for (int front : {v1Port, v2Port}) {
    SCOPED_TRACE(front);
    ASSERT_TRUE(CanConnect(front));
    // CanConnect's own connection reaches the target too: take it first.
    pollfd first{target, POLLIN, 0};
    if (::poll(&first, 1, 2000) == 1) ::close(::accept(target, nullptr, nullptr));
    const int client = Connect(front);
    ASSERT_GE(client, 0);
    ASSERT_EQ(4, ::send(client, "ping", 4, MSG_NOSIGNAL));
    pollfd p{target, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    const int t = ::accept(target, nullptr, nullptr);
    timeval tv{10, 0};
    ::setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string want =
        core::Sprintf("PROXY TCP4 127.0.0.1 127.0.0.1 %d %d\r\nping", localPort(client), front);
    std::string got;
    char buf[512];
    while (got.size() < want.size()) {
      const ssize_t n = ::recv(t, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(want, got);
    ::close(t);
    ::close(client);
  }
  proxy->StopProxy();
  ::close(target);
}

}  // namespace
}  // namespace tarnwick::base
