// What bandwidth caps cost and how closely they hold. Bulk streams (a
// client sending 64 KiB writes as fast as it can, a target discarding)
// through TCP proxies on the daemon's own loops, in alternating rounds:
//   uncapped         one stream through a rule without caps
//   beside a cap     the same while four streams run through a rule capped
//                    at 1 Gbit/s on the same loops
//   cap never full   one stream through a rule capped far above what the
//                    machine relays: every read takes tokens, none waits
// printing MB/s of the single stream and the process's CPU per relayed
// byte of all streams (clients and targets run in the same process). Then
// each cap in turn for a longer window with four streams sharing it:
// the relayed rate against the cap. Run by hand:
// taskset -c 2-3 build/bench/cap_bench [seconds] [rounds] [cap seconds].
#include <netinet/in.h>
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

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Reads and discards, a thread per connection.
struct Sink {
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 64);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buf(1 << 18);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  int fd = -1;
  int port = 0;
};

// `streams` clients sending to `port` until `stop`.
std::vector<std::thread> flood(int port, int streams, const std::atomic<bool>& stop) {
  std::vector<std::thread> out;
  for (int i = 0; i < streams; ++i) {
    out.emplace_back([port, &stop] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in sa = loopback(port);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return;
      timeval tv{0, 100'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      static const std::string chunk(65536, 'b');
      while (!stop.load(std::memory_order_relaxed)) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  return out;
}

std::shared_ptr<base::TCPProxy> proxyTo(int port, int64_t cap) {
  base::RelayRuleOptions o;
  o.CapInBytesPerSecond = cap;
  auto p = base::CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, port, o);
  auto tcp = std::dynamic_pointer_cast<base::TCPProxy>(*p);
  tcp->StartProxy();
  return tcp;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const double capSeconds = argc > 3 ? std::atof(argv[3]) : 10.0;
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  base::Engine::Start();
  Sink sink;
  constexpr int64_t kGbit = 125'000'000;

  struct Case {
    const char* name;
    int64_t cap;        // of the measured stream's rule
    bool neighbour;     // four streams through a 1 Gbit/s rule beside it
  };
  const Case cases[] = {{"uncapped", 0, false},
                        {"uncapped, beside a 1 Gbit/s cap", 0, true},
                        {"cap never full (100 GB/s)", 100'000'000'000, false}};
  constexpr int kCases = 3;
  std::vector<double> rate[kCases], nsPerByte[kCases], besideRate;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < kCases; ++k) {
      auto p = proxyTo(sink.port, cases[k].cap);
      std::shared_ptr<base::TCPProxy> other = cases[k].neighbour ? proxyTo(sink.port, kGbit) : nullptr;
      std::atomic<bool> stop{false};
      auto clients = flood(p->ListeningPort(), 1, stop);
      std::vector<std::thread> others;
      if (other) others = flood(other->ListeningPort(), 4, stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
      const int64_t in0 = p->GetTrafficIn(), o0 = other ? other->GetTrafficIn() : 0;
      const double c0 = cpuSeconds();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const int64_t in1 = p->GetTrafficIn(), o1 = other ? other->GetTrafficIn() : 0;
      const double c1 = cpuSeconds();
      stop = true;
      for (auto& t : clients) t.join();
      for (auto& t : others) t.join();
      p->StopProxy();
      if (other) other->StopProxy();
      rate[k].push_back((in1 - in0) / seconds / 1e6);
      nsPerByte[k].push_back((c1 - c0) * 1e9 / static_cast<double>((in1 - in0) + (o1 - o0)));
      if (other) besideRate.push_back((o1 - o0) / seconds / 1e6);
    }
  }
  std::printf("loops %d, %d rounds of %.1f s, medians [lowest, highest]\n", base::Engine::ThreadCount(),
              rounds, seconds);
  std::printf("%-34s %24s %14s\n", "case", "stream MB/s", "CPU ns/byte");
  for (int k = 0; k < kCases; ++k) {
    auto v = rate[k];
    std::sort(v.begin(), v.end());
    std::printf("%-34s %10.0f [%5.0f, %5.0f] %14.3f\n", cases[k].name, median(rate[k]), v.front(), v.back(),
                median(nsPerByte[k]));
  }
  std::printf("the 1 Gbit/s neighbour relayed %.1f MB/s (median)\n", median(besideRate));

  std::printf("\ncaps shared by 4 streams, %.0f s each after 0.5 s:\n", capSeconds);
  for (int64_t cap : {int64_t{1'000'000}, int64_t{20'000'000}, kGbit}) {
    auto p = proxyTo(sink.port, cap);
    std::atomic<bool> stop{false};
    auto clients = flood(p->ListeningPort(), 4, stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t in0 = p->GetTrafficIn();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(capSeconds));
    const int64_t in1 = p->GetTrafficIn();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& t : clients) t.join();
    p->StopProxy();
    const double got = (in1 - in0) / secs;
    std::printf("cap %11lld B/s: relayed %13.0f B/s (%+.2f %%)\n", static_cast<long long>(cap), got,
                (got / static_cast<double>(cap) - 1) * 100);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
