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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/proxy.h"
#include "base/proxy_protocol.h"
#include "base/tcp_proxy.h"
#include "base/udp_proxy.h"
#include "harness.h"

using namespace tarnwick;
using namespace tarnwick::bench;

namespace {

// Per connection: a PROXY header when `headers` is set, then kPayload
// bytes, echoed.
void serveWithHeader(int c, bool headers) {
  uint8_t buf[base::kProxyHeaderMaxSize + kPayload];
  size_t got = 0, need = kPayload;
  bool parsed = !headers;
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
}

// Echoes every datagram (the v2 header cut off when there is one).
struct UDPEcho {
  UDPEcho() {
    fd = BindLoopback(SOCK_DGRAM, port);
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
      const sockaddr_in to = Loopback(port);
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

constexpr int64_t kCalls = 2'000'000;

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv, 5);
  const double seconds = args.seconds;
  const int rounds = args.rounds;
  const int clients = args.clients;
  StartEngine();
  std::atomic<bool> headers{false};
  Target target([&headers](int c) { serveWithHeader(c, headers.load()); });
  const Mode modes[] = {{"off", "", false},
                        {"send v1", "v1", false},
                        {"send v2", "v2", false},
                        {"accept v1", "", true},
                        {"accept+send v2", "v2", true}};
  constexpr int kModes = sizeof modes / sizeof modes[0];
  const std::string payload = "0123456789abcdef";
  const std::string withHeader = "PROXY TCP4 198.51.100.1 192.0.2.1 40000 443\r\n" + payload;
  Tally tally(kModes);
  Rounds(rounds, kModes, [&](int m) {
    base::RelayRuleOptions o;
    o.SingleProxyMaxConnections = 1 << 20;
    o.ProxyProtocolSend = modes[m].send;
    if (modes[m].trusted) o.ProxyProtocolTrusted = {"127.0.0.1"};
    headers = !o.ProxyProtocolSend.empty();
    auto made = base::CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, target.port, o);
    auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
    tally.Measure(m, p, seconds, [&](int port) {
      return Load(port, clients, seconds, modes[m].trusted ? withHeader : payload);
    });
  });
  std::vector<std::string> names;
  for (const Mode& m : modes) names.push_back(m.name);
  PrintTable(args, "mode", 16, names, tally);

  UDPEcho echo;
  Tally udp(2);
  Rounds(rounds, 2, [&](int m) {
    base::RelayRuleOptions o;
    if (m == 1) o.ProxyProtocolSend = "v2";
    auto made = base::CreateProxy("udp4", "127.0.0.1", "127.0.0.1", nullptr, 0, echo.port, o);
    auto p = std::dynamic_pointer_cast<base::UDPProxy>(*made);
    udp.Measure(m, p, seconds, [&](int port) { return udpLoad(port, clients, seconds); });
  });
  for (int m = 0; m < 2; ++m) {
    std::printf("%-16s %14.0f %18.1f   (UDP round trips/s, CPU us/round trip)\n",
                m == 0 ? "udp off" : "udp send v2", udp.MedianRate(m), udp.MedianCpu(m));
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
              NanosPer(kCalls, [&] { sink = sink + base::BuildProxyHeaderV1(src, dst).size(); }),
              NanosPer(kCalls, [&] { sink = sink + base::BuildProxyHeaderV2(src, dst, false).size(); }),
              NanosPer(kCalls, [&] { sink = sink + base::ParseProxyHeader(span(v1))->size; }),
              NanosPer(kCalls, [&] { sink = sink + base::ParseProxyHeader(span(v2))->size; }));
  std::fflush(stdout);
  std::_Exit(0);
}
