// What the TCP proxy benches share: an echo target and a short-connection
// client load on loopback, the process's CPU time, and rounds of cases in a
// different order each round whose medians make the printed table.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/engine.h"
#include "core/log.h"
#include "core/web_logs.h"

namespace tarnwick::bench {

// The bytes each short connection sends and gets back.
inline constexpr size_t kPayload = 16;

inline double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline void ResetOnClose(int fd) {
  linger l{1, 0};  // no TIME_WAIT: the benches make tens of thousands
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A socket of `type` bound to a free loopback port, given back in `port`.
inline int BindLoopback(int type, int& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port = ntohs(bound.sin_port);
  return fd;
}

// A loopback port nothing listens on (free when asked).
inline int FreePort() {
  int port = 0;
  ::close(BindLoopback(SOCK_STREAM, port));
  return port;
}

// Reads until `want` bytes are in buf or the peer stops; how many came.
inline size_t ReadUpTo(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::recv(fd, buf + got, want - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Echoes kPayload bytes on a connection, the default way to serve one.
inline void EchoPayload(int c) {
  char buf[kPayload];
  if (ReadUpTo(c, buf, sizeof buf) == sizeof buf) (void)::send(c, buf, sizeof buf, MSG_NOSIGNAL);
}

// A loopback listener with a few threads on one socket: each accepted
// connection is served by `serve`, then closed.
struct Target {
  explicit Target(std::function<void(int)> serve = EchoPayload) {
    fd = BindLoopback(SOCK_STREAM, port);
    ::listen(fd, 4096);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([this, serve] {
        for (;;) {
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          ResetOnClose(c);
          serve(c);
          ::close(c);
        }
      });
    }
  }
  int fd = -1;
  int port = 0;
  std::vector<std::thread> threads;
};

// `clients` threads for `seconds`, each making short connections to the
// port: connect, send `out`, read kPayload bytes back, close. Gives the
// connections that got their bytes back.
inline int64_t Load(int port, int clients, double seconds, const std::string& out) {
  std::atomic<int64_t> done{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      const sockaddr_in to = Loopback(port);
      char buf[kPayload];
      while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) &&
            ReadUpTo(fd, buf, sizeof buf) == sizeof buf) {
          done.fetch_add(1, std::memory_order_relaxed);
        }
        ResetOnClose(fd);
        ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  return done.load();
}

// The command line every bench takes: [seconds] [rounds] [clients].
struct Args {
  double seconds;
  int rounds;
  int clients;
};

inline Args ParseArgs(int argc, char** argv, int defaultRounds) {
  return {argc > 1 ? std::atof(argv[1]) : 1.5, argc > 2 ? std::atoi(argv[2]) : defaultRounds,
          argc > 3 ? std::atoi(argv[3]) : 8};
}

// Logs off the terminal and the engine's loops running.
inline void StartEngine() {
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  base::Engine::Start();
}

// Calls run(idx) for every case in every round, in a different order each
// round, so that drift on a shared machine spreads over all cases.
template <class F>
void Rounds(int rounds, int cases, F run) {
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < cases; ++k) run((k + r) % cases);
  }
}

// Rates and CPU times per operation, per case, over the rounds.
struct Tally {
  explicit Tally(int cases) : rate(cases), cpu(cases) {}

  void Add(int idx, int64_t n, double seconds, double cpuSeconds) {
    rate[idx].push_back(n / seconds);
    cpu[idx].push_back(n > 0 ? cpuSeconds / n * 1e6 : 0);
  }

  // Starts the proxy, runs load(port) against it, stops it, and records
  // what load gave back with the CPU time it took.
  template <class Proxy, class L>
  void Measure(int idx, Proxy& p, double seconds, L load) {
    p->StartProxy();
    const double c0 = CpuSeconds();
    const int64_t n = load(p->ListeningPort());
    const double c1 = CpuSeconds();
    p->StopProxy();
    Add(idx, n, seconds, c1 - c0);
  }

  double MedianRate(int idx) { return median(rate[idx]); }
  double MedianCpu(int idx) { return median(cpu[idx]); }

  std::vector<std::vector<double>> rate, cpu;

 private:
  static double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// The run's conditions, then one line per case: the name in a column of
// `width`, the median connections per second and CPU time per connection.
inline void PrintTable(const Args& a, const char* head, int width, const std::vector<std::string>& names,
                       Tally& t) {
  std::printf("loops %d, %d clients, %d rounds of %.1f s\n", base::Engine::ThreadCount(), a.clients,
              a.rounds, a.seconds);
  std::printf("%-*s %14s %18s\n", width, head, "conn/s median", "CPU us/conn median");
  for (size_t k = 0; k < names.size(); ++k) {
    const int idx = static_cast<int>(k);
    std::printf("%-*s %14.0f %18.1f\n", width, names[k].c_str(), t.MedianRate(idx), t.MedianCpu(idx));
  }
}

// Nanoseconds per call of f over n calls.
template <class F>
double NanosPer(int64_t n, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace tarnwick::bench
