// A UDP flood from 10,000 source ports, each sending one 1-byte and one
// 65,507-byte datagram: the proxy keeps exactly one mapping per client, the
// large datagrams create none of their own, and once the clients fall
// silent the idle sweep frees every mapping with its socket and memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "base/udp_factory.h"
#include "base/udp_proxy.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::BindLoopback;
using tarnwick::testing::LocalPort;
using tarnwick::testing::Loopback;
using tarnwick::testing::WaitUntil;

long openDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Under AddressSanitizer freed memory sits in a quarantine: the resident
// size is checked in the release build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// A target that takes every datagram and answers none. Every mapping of the
// proxy has a target socket of its own, so the distinct source ports seen
// here are the mappings that carried something.
class Sink {
 public:
  Sink() : fd_(BindLoopback(SOCK_DGRAM, 0)) {
    const int bytes = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    thread_ = std::thread([this] {
      std::vector<char> buf(70000);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        while (::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &len) >= 0) {
          ++count_;
          std::lock_guard lock(mu_);
          ports_.insert(ntohs(from.sin_port));
          len = sizeof from;
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return LocalPort(fd_); }
  long Count() const { return count_; }
  size_t SourcePorts() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }
  // Until nothing has arrived for 50 ms (at most a second).
  void WaitQuiet() {
    const auto end = std::chrono::steady_clock::now() + 1s;
    for (long seen = -1; seen != count_ && std::chrono::steady_clock::now() < end;) {
      seen = count_;
      std::this_thread::sleep_for(50ms);
    }
  }
  void ForgetSourcePorts() {
    std::lock_guard lock(mu_);
    ports_.clear();
  }

 private:
  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::mutex mu_;
  std::set<int> ports_;
  std::thread thread_;
};

TEST(UDPFlood, TenThousandSourcePortsAreSweptAway) {
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  constexpr int kClients = 10000, kWave = 1000;
  Sink sink;
  RelayRuleOptions options;
  options.UDPPackageSize = 65507;
  // Room for every client, in the proxy and in the process.
  options.SingleProxyMaxConnections = kClients;
  const int64_t savedMax = globalMaxConnections.load();
  globalMaxConnections = globalCurrentConnections.load() + 2 * kClients;
  auto made = CreateUDPProxy("udp4", "127.0.0.1", "127.0.0.1", nullptr, 0, sink.Port(), options);
  ASSERT_OK(made);
  auto proxy = std::dynamic_pointer_cast<UDPProxy>(*made);
  // Long enough that no mapping expires between its client's 1-byte and
  // large datagrams on a busy machine, short enough for the suite.
  proxy->SetIdleTiming(2s, 100ms);
  proxy->StartProxy();
  ASSERT_NE(0, proxy->ListeningPort());
  const sockaddr_in to = Loopback(proxy->ListeningPort());
  const long fdsBefore = openDescriptors();
  const long rssBefore = rssKiB();

  // Two floods, the second after the sweep: its memory must come from what
  // the first gave back, not from more.
  long rssHeld[2] = {0, 0};
  long rssAfter[2] = {0, 0};
  for (int flood = 0; flood < 2; ++flood) {
    // Waves of 1,000 clients on ports of their own below the kernel's
    // ephemeral range (so no port serves twice): each client's 1-byte
    // datagram opens its mapping, then its 65,507-byte one goes the same way.
    int nextPort = 12000, clients = 0;
    const std::string big(65507, 'B');
    while (clients < kClients && nextPort < 32000) {
      std::vector<int> fds;
      while (static_cast<int>(fds.size()) < kWave && nextPort < 32000) {
        const int fd = BindLoopback(SOCK_DGRAM, nextPort++);
        if (fd >= 0) fds.push_back(fd);
      }
      clients += static_cast<int>(fds.size());
      sink.WaitQuiet();  // the last wave's datagrams are through
      sink.ForgetSourcePorts();
      // Every client's 1-byte datagram reaches the target, each through a
      // mapping of its own. UDP may drop one under the flood: then the
      // wave sends its 1-byte datagrams again (a live mapping takes them
      // without a new one).
      bool all = false;
      for (int attempt = 0; attempt < 3 && !all; ++attempt) {
        for (int fd : fds) ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        all = WaitUntil([&] { return sink.SourcePorts() >= fds.size(); }, 2s);
      }
      ASSERT_TRUE(all) << sink.SourcePorts() << " mappings for a wave of " << fds.size();
      for (int fd : fds) {
        ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      sink.WaitQuiet();
      // The large datagrams went through the mappings their 1-byte ones made.
      ASSERT_EQ(fds.size(), sink.SourcePorts()) << "mappings of one wave";
      for (int fd : fds) ::close(fd);
    }
    ASSERT_EQ(kClients, clients);
    std::this_thread::sleep_for(200ms);
    // At most one mapping per client (counted twice: the mapping and its
    // reply reader); the first waves' may have expired already.
    EXPECT_LE(proxy->GetCurrentConnections(), 2 * kClients);
    const long fdsHeld = openDescriptors();
    rssHeld[flood] = rssKiB();
    EXPECT_LE(fdsHeld - fdsBefore, kClients);
    EXPECT_GE(sink.Count(), (flood + 1) * kClients);  // the 1-byte ones at least

    // Silence: the sweep frees every mapping and its socket.
    EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }, 10s))
        << proxy->GetCurrentConnections();
    EXPECT_TRUE(WaitUntil([&] { return openDescriptors() <= fdsBefore; }, 5s)) << openDescriptors();
    rssAfter[flood] = rssKiB();
    std::cout << "UDP flood " << flood + 1 << ": " << clients << " clients, " << sink.Count()
              << " datagrams at the target so far; descriptors " << fdsBefore << " -> " << fdsHeld
              << " -> " << openDescriptors() << "; RSS KiB " << rssBefore << " -> " << rssHeld[flood]
              << " -> " << rssAfter[flood] << "\n";
  }
  if (kResidentSizeMeaningful) {
    // Measured from the first flood's peak: an idle worker gives its batches
    // back, and whether the allocator then returns its heap top to the
    // system differs from sweep to sweep, so the figures after the two
    // sweeps need not match.
    EXPECT_LT(std::max(rssHeld[1], rssAfter[1]) - rssHeld[0], 2 * 1024)
        << "the second flood's mappings took new memory";
  }
  proxy->StopProxy();
  globalMaxConnections = savedMax;
}

}  // namespace
}  // namespace tarnwick::base
