// What balance targets' health costs a TCP proxy: short connections
// (connect, 16 bytes each way, close) through one proxy with a single
// target, two live balance targets (passive failover, always on for a
// balance list), the same with active checks every second, and two targets
// of which one is dead, in alternating rounds; prints connections per
// second and the process's CPU time per connection (clients and targets run
// in the same process and cost the same in every case, so differences are
// the relay's). Then the selection alone per client: the round-robin step
// without and with the health look-up. Run by hand:
// build/bench/failover_bench [seconds] [rounds] [clients].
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
#include "base/target_health.h"
#include "base/tcp_proxy.h"
#include "core/log.h"
#include "core/web_logs.h"

using namespace tarnwick;

namespace {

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

// Echoes 16 bytes per connection and closes; a few threads on one socket.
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
        char buf[16];
        for (;;) {
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          resetOnClose(c);
          size_t got = 0;
          while (got < sizeof buf) {
            const ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (got == sizeof buf) (void)::send(c, buf, sizeof buf, MSG_NOSIGNAL);
          ::close(c);
        }
      });
    }
  }
  int fd = -1;
  int port = 0;
  std::vector<std::thread> threads;
};

int64_t load(int port, int clients, double seconds) {
  std::atomic<int64_t> done{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      const sockaddr_in to = loopback(port);
      char buf[16] = "0123456789abcde";
      while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, buf, sizeof buf, MSG_NOSIGNAL) == sizeof buf) {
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


int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  ::close(fd);
  return ntohs(bound.sin_port);
}

struct Case {
  const char* name;
  bool balance;
  bool checks;
  bool oneDead;
};

// Nanoseconds per call of f over n calls.
template <typename F>
double nanosPer(int64_t n, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  base::Engine::Start();
  Target a, b;
  const int dead = freePort();
  const auto entry = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const Case cases[] = {{"single target", false, false, false},
                        {"balance, 2 live", true, false, false},
                        {"balance, 2 live, checks 1 s", true, true, false},
                        {"balance, 1 live 1 dead", true, false, true}};
  constexpr int kCases = 4;
  std::vector<std::vector<double>> rate(kCases), cpu(kCases);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < kCases; ++k) {
      const int idx = (k + r) % kCases;  // a different order each round
      const Case& c = cases[idx];
      base::RelayRuleOptions o;
      o.SingleProxyMaxConnections = 1 << 20;
      if (c.checks) o.HealthCheckInterval = 1;
      std::shared_ptr<const std::vector<std::string>> list;
      if (c.balance) {
        list = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{entry(c.oneDead ? dead : a.port), entry(b.port)});
      }
      auto made = base::CreateProxy("tcp4", "127.0.0.1", list ? "" : "127.0.0.1", list, 0,
                                    list ? 0 : a.port, o);
      auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
      p->StartProxy();
      const double c0 = cpuSeconds();
      const int64_t n = load(p->ListeningPort(), clients, seconds);
      const double c1 = cpuSeconds();
      p->StopProxy();
      rate[idx].push_back(n / seconds);
      cpu[idx].push_back(n > 0 ? (c1 - c0) / n * 1e6 : 0);
    }
  }
  std::printf("loops %d, %d clients, %d rounds of %.1f s\n", base::Engine::ThreadCount(), clients,
              rounds, seconds);
  std::printf("%-30s %14s %18s\n", "case", "conn/s median", "CPU us/conn median");
  for (int k = 0; k < kCases; ++k) {
    std::sort(rate[k].begin(), rate[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    std::printf("%-30s %14.0f %18.1f\n", cases[k].name, rate[k][rate[k].size() / 2],
                cpu[k][cpu[k].size() / 2]);
  }

  // The selection alone, one thread: what connectTarget does per client.
  auto made = base::CreateProxy("tcp4", "127.0.0.1", "",
                                std::make_shared<const std::vector<std::string>>(
                                    std::vector<std::string>{entry(a.port), entry(b.port)}),
                                0, 0, {});
  auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
  constexpr int64_t kCalls = 20'000'000;
  volatile size_t sink = 0;
  const double plain = nanosPer(kCalls, [&] { sink = sink + p->NextTargetIndex(); });
  const double health = nanosPer(kCalls, [&] {
    const auto i = p->Health()->Pick(p->NextTargetIndex());
    p->Health()->DialOk(*i);
    sink = sink + *i;
  });
  p->Health()->DialFailed(0, "bench");
  const double skip = nanosPer(kCalls, [&] { sink = sink + *p->Health()->Pick(p->NextTargetIndex()); });
  std::printf("selection per client: round robin %.1f ns, with health (all up) %.1f ns, "
              "one of two down %.1f ns\n", plain, health, skip);
  std::fflush(stdout);
  std::_Exit(0);
}
