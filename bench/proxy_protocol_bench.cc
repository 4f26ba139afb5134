// What the PROXY protocol costs a TCP proxy: short connections (connect, 16
// bytes each way, close) through one proxy with the options off, sending a
// v1 or v2 header, reading a v1 header from a trusted front (the client
// sends one), and both; alternating rounds. Prints connections per second
// and the process's CPU time per connection (clients and target run in
// this process; the target reads the header when one is sent, which costs
// the same for v1 and v2 as a real receiver's parse). Then UDP round trips
// (64-byte datagrams, 8 clients) through a UDP proxy without and with v2
// headers, and the header code alone, in ns per call. Run by hand:
//   build/bench/proxy_protocol_bench [seconds] [rounds] [clients]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/engine.h"
#include "base/proxy.h"
#include "base/proxy_protocol.h"
#include "base/tcp_proxy.h"
#include "base/udp_proxy.h"
#include "core/log.h"
#include "core/web_logs.h"

using namespace tarnwick;

namespace {

constexpr size_t kPayload = 16;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void resetOnClose(int fd) {
  linger l{1, 0};  // no TIME_WAIT: the bench makes tens of thousands
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Per connection: a PROXY header when `headers` is set, then 16 bytes,
// echoed; then close.
struct Target {
  Target() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4096);
    socklen_t len = sizeof sa;
    sockaddr_in bound{};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([this] {
        uint8_t buf[base::kProxyHeaderMaxSize + kPayload];
        for (;;) {
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          resetOnClose(c);
          size_t got = 0, need = kPayload;
          bool parsed = !headers.load();
          while (got < need) {
            const ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (!parsed) {
              auto h = base::ParseProxyHeader(std::span<const uint8_t>(buf, got));
              if (h.ok()) {
                need = h->size + kPayload;
                parsed = true;
              } else if (h.error().Code() != base::kProxyHeaderIncomplete) {
                break;
              }
            }
          }
          if (parsed && got == need) (void)::send(c, buf + need - kPayload, kPayload, MSG_NOSIGNAL);
          ::close(c);
        }
      });
    }
  }
  int fd = -1;
  int port = 0;
  std::atomic<bool> headers{false};
  std::vector<std::thread> threads;
};

int64_t load(int port, int clients, double seconds, bool sendHeader) {
  std::atomic<int64_t> done{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      const sockaddr_in to = loopback(port);
      const std::string header = "PROXY TCP4 198.51.100.1 192.0.2.1 40000 443\r\n";
      std::string out = (sendHeader ? header : "") + "0123456789abcdef";
      char buf[kPayload];
      while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
          size_t got = 0;
          while (got < sizeof buf) {
            const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (got == sizeof buf) done.fetch_add(1, std::memory_order_relaxed);
        }
        resetOnClose(fd);
        ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  return done.load();
}

// Echoes every datagram (the v2 header cut off when there is one).
struct UDPEcho {
  UDPEcho() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    sockaddr_in bound{};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    thread = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        size_t off = 0;
        auto h = base::ParseProxyHeader(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        if (h.ok()) off = h->size;
        ::sendto(fd, buf + off, static_cast<size_t>(n) - off, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  int fd = -1;
  int port = 0;
  std::thread thread;
};

int64_t udpLoad(int port, int clients, double seconds) {
  std::atomic<int64_t> done{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const sockaddr_in to = loopback(port);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      char buf[64] = {};
      while (std::chrono::steady_clock::now() < end) {
        if (::send(fd, buf, sizeof buf, 0) != sizeof buf) continue;
        if (::recv(fd, buf, sizeof buf, 0) == sizeof buf) done.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return done.load();
}

struct Mode {
  const char* name;
  const char* send;
  bool trusted;
};

template <class F>
double nsPerCall(F f) {
  constexpr int kCalls = 2'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  base::Engine::Start();
  Target target;
  const Mode modes[] = {{"off", "", false},
                        {"send v1", "v1", false},
                        {"send v2", "v2", false},
                        {"accept v1", "", true},
                        {"accept+send v2", "v2", true}};
  constexpr int kModes = sizeof modes / sizeof modes[0];
  std::vector<std::vector<double>> rate(kModes), cpu(kModes);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < kModes; ++k) {
      const int m = (k + r) % kModes;  // a different order each round
      base::RelayRuleOptions o;
      o.SingleProxyMaxConnections = 1 << 20;
      o.ProxyProtocolSend = modes[m].send;
      if (modes[m].trusted) o.ProxyProtocolTrusted = {"127.0.0.1"};
      target.headers = !o.ProxyProtocolSend.empty();
      auto made = base::CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, target.port, o);
      auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
      p->StartProxy();
      const double c0 = cpuSeconds();
      const int64_t n = load(p->ListeningPort(), clients, seconds, modes[m].trusted);
      const double c1 = cpuSeconds();
      p->StopProxy();
      rate[m].push_back(n / seconds);
      cpu[m].push_back(n > 0 ? (c1 - c0) / n * 1e6 : 0);
    }
  }
  std::printf("loops %d, %d clients, %d rounds of %.1f s\n", base::Engine::ThreadCount(), clients,
              rounds, seconds);
  std::printf("%-16s %14s %18s\n", "mode", "conn/s median", "CPU us/conn median");
  for (int k = 0; k < kModes; ++k) {
    std::sort(rate[k].begin(), rate[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    std::printf("%-16s %14.0f %18.1f\n", modes[k].name, rate[k][rate[k].size() / 2],
                cpu[k][cpu[k].size() / 2]);
  }

  UDPEcho echo;
  std::vector<double> udpRate[2], udpCpu[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int m = (k + r) % 2;
      base::RelayRuleOptions o;
      if (m == 1) o.ProxyProtocolSend = "v2";
      auto made = base::CreateProxy("udp4", "127.0.0.1", "127.0.0.1", nullptr, 0, echo.port, o);
      auto p = std::dynamic_pointer_cast<base::UDPProxy>(*made);
      p->StartProxy();
      const double c0 = cpuSeconds();
      const int64_t n = udpLoad(p->ListeningPort(), clients, seconds);
      const double c1 = cpuSeconds();
      p->StopProxy();
      udpRate[m].push_back(n / seconds);
      udpCpu[m].push_back(n > 0 ? (c1 - c0) / n * 1e6 : 0);
    }
  }
  for (int m = 0; m < 2; ++m) {
    std::sort(udpRate[m].begin(), udpRate[m].end());
    std::sort(udpCpu[m].begin(), udpCpu[m].end());
    std::printf("%-16s %14.0f %18.1f   (UDP round trips/s, CPU us/round trip)\n",
                m == 0 ? "udp off" : "udp send v2", udpRate[m][udpRate[m].size() / 2],
                udpCpu[m][udpCpu[m].size() / 2]);
  }

  namespace ip = boost::asio::ip;
  const base::ProxyEndpoint src{ip::make_address("198.51.100.1"), 40000};
  const base::ProxyEndpoint dst{ip::make_address("192.0.2.1"), 443};
  const std::string v1 = base::BuildProxyHeaderV1(src, dst);
  const std::string v2 = base::BuildProxyHeaderV2(src, dst, false);
  volatile size_t sink = 0;
  const auto span = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::printf("build v1 %.0f ns, build v2 %.0f ns, parse v1 %.0f ns, parse v2 %.0f ns\n",
              nsPerCall([&] { sink = sink + base::BuildProxyHeaderV1(src, dst).size(); }),
              nsPerCall([&] { sink = sink + base::BuildProxyHeaderV2(src, dst, false).size(); }),
              nsPerCall([&] { sink = sink + base::ParseProxyHeader(span(v1))->size; }),
              nsPerCall([&] { sink = sink + base::ParseProxyHeader(span(v2))->size; }));
  std::fflush(stdout);
  std::_Exit(0);
}
