// Hostile peers on the relay ports of the real binary: a target that accepts
// and never reads, a client that never reads, a target that resets in the
// middle of a stream, a target that is down or never answers, and a daemon
// that runs out of descriptors. Each time the daemon must keep its memory
// bounded, keep the other connections moving, give back what it held, and not
// spin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay_daemon.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP target whose every connection does what its first byte says:
// 'E' echo, 'S' read nothing more, 'F' send without end, 'R' read 256 KiB
// and reset, 'r' send 256 KiB and reset.
class ModeTarget {
 public:
  ModeTarget() {
    listen_ = ListenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ModeTarget() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);  // wakes blocked reads and writes
    }
    for (auto& t : workers_) t.join();
    for (int fd : conns_) close(fd);
    close(listen_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  // The stalled connections give up: their side closes.
  void DropStalled() { drop_ = true; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        serve(c);
        // Done: the target's side closes too (a reset when serve set one up).
        std::lock_guard lock(mu_);
        auto it = std::find(conns_.begin(), conns_.end(), c);
        if (it != conns_.end()) {
          conns_.erase(it);
          close(c);
        }
      });
    }
  }
  void serve(int c) {
    char mode = 0;
    if (read(c, &mode, 1) != 1) return;
    std::vector<char> buf(64 * 1024, 'x');
    ssize_t n;
    switch (mode) {
      case 'E':
        while ((n = read(c, buf.data(), buf.size())) > 0) {
          if (write(c, buf.data(), static_cast<size_t>(n)) != n) break;
        }
        break;
      case 'S':
        while (!stop_ && !drop_) std::this_thread::sleep_for(10ms);
        break;
      case 'F':
        while (!stop_ && send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
        }
        break;
      case 'R':
      case 'r': {
        size_t done = 0;
        while (done < 256 * 1024) {
          n = mode == 'R' ? read(c, buf.data(), buf.size())
                          : send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        linger l{1, 0};  // close with a reset
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
  }

  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Writes into `fd` until no byte goes for `idle`; the bytes written.
size_t StuffUntilStuck(int fd, std::chrono::milliseconds idle = 1000ms,
                       size_t cap = 512u << 20) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(256 * 1024, 's');
  size_t total = 0;
  while (total < cap) {
    const ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
  }
  return total;
}

// Sends `bytes` of random data through an echo connection and reads them
// back; "" when every byte came back in order, else what went wrong.
std::string EchoFault(int fd, size_t bytes, std::chrono::seconds limit = 20s) {
  if (fd < 0) return "no connection";
  std::mt19937 rng(static_cast<unsigned>(fd));
  std::vector<char> data(bytes);
  for (auto& c : data) c = static_cast<char>(rng());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0, got = 0;
  std::vector<char> in(256 * 1024);
  const auto deadline = Clock::now() + limit;
  while (got < bytes && Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (sent < bytes && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, data.data() + sent, std::min<size_t>(bytes - sent, 256 * 1024),
                             MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        return (n == 0 ? std::string("end of stream") : std::string(strerror(errno))) +
               " after " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
      }
      if (std::memcmp(in.data(), data.data() + got, static_cast<size_t>(n)) != 0) {
        return "corrupted after " + std::to_string(got) + " bytes";
      }
      got += static_cast<size_t>(n);
    }
  }
  return got == bytes ? "" : "timed out after " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
}
bool EchoIntact(int fd, size_t bytes, std::chrono::seconds limit = 20s) {
  return EchoFault(fd, bytes, limit).empty();
}

int ConnectMode(int port, char mode) {
  const int fd = Connect(port);
  if (fd >= 0) send(fd, &mode, 1, MSG_NOSIGNAL);
  return fd;
}

// After the first connection to a rule: a TCP proxy opens the rest of its
// listening group with it, before it dials the target, so a baseline of the
// daemon's sockets comes once the target has taken that connection and the
// daemon has let it go.
bool FirstConnectionThrough(RelayDaemon& d, const ModeTarget& target) {
  const auto deadline = Clock::now() + 10s;
  while (target.Accepted() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  while (d.Connections() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return target.Accepted() >= 1 && d.Connections() == 0;
}

// Waits until the daemon holds `sockets` sockets or fewer; its last count.
// (Pipes are left out: the relay keeps a few empty ones per loop for reuse.)
long SettleSockets(RelayDaemon& d, long sockets, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  long now = d.Stats().sockets;
  while (now > sockets && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = d.Stats().sockets;
  }
  return now;
}
// The relay's idle pipes: at most four pairs per loop, two loops.
constexpr long kIdlePipeFds = 2 * 4 * 2;

std::string Rule(int listen, int target) {
  return "tcp4@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:" + std::to_string(target);
}

// Eight connections whose target stopped reading and eight whose client
// stopped reading fill the kernel's buffers and no more: the daemon copies
// only what the other side takes, so its memory stays where it was, and a
// connection beside them moves 64 MiB both ways intact.
TEST(RelayHostile, StalledPeersStayBoundedWhileOthersMoveData) {
  ModeTarget target;
  const int listen = FreePort();
  RelayDaemon d({Rule(listen, target.Port())});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  ASSERT_TRUE(CanConnect(listen));
  ASSERT_TRUE(FirstConnectionThrough(d, target));
  {  // warm the relay's buffers before taking the baseline
    const int warm = ConnectMode(listen, 'E');
    ASSERT_TRUE(EchoIntact(warm, 4 << 20));
    close(warm);
  }
  const ProcStats base = d.Stats();

  std::vector<int> stalled;
  std::vector<size_t> absorbed;
  for (int i = 0; i < 8; ++i) stalled.push_back(ConnectMode(listen, 'S'));
  for (int i = 0; i < 8; ++i) stalled.push_back(ConnectMode(listen, 'F'));  // never read here
  std::string besideFault;
  std::thread beside([&] {
    const int fd = ConnectMode(listen, 'E');
    besideFault = EchoFault(fd, 64 << 20);
    if (fd >= 0) close(fd);
  });
  for (int i = 0; i < 8; ++i) absorbed.push_back(StuffUntilStuck(stalled[i]));
  beside.join();
  std::this_thread::sleep_for(500ms);  // let the flooded directions fill up too
  const ProcStats held = d.Stats();

  EXPECT_EQ("", besideFault) << "the connection beside the stalled ones\n" << d.Process().Stdout();
  for (size_t n : absorbed) EXPECT_LT(n, 64u << 20) << "a stalled target absorbed this much";
  if (kResidentSizeMeaningful) EXPECT_LT(held.rssKiB - base.rssKiB, 16 * 1024) << base << " -> " << held;
  EXPECT_GE(held.fds, base.fds + 32) << "the stalled connections are not all held";

  for (int fd : stalled) close(fd);
  target.DropStalled();
  EXPECT_LE(SettleSockets(d, base.sockets), base.sockets) << d.Stats();
  RecordProperty("rss_kib_before", std::to_string(base.rssKiB));
  RecordProperty("rss_kib_held", std::to_string(held.rssKiB));
  std::cout << "stalled peers: " << base << " -> " << held << " -> " << d.Stats() << "\n";
}

// Targets that reset in the middle of a stream, either way: the client's
// side ends promptly (end of stream or reset, never a hang) and the daemon
// gives back both descriptors of every such connection.
TEST(RelayHostile, TargetResetMidStreamEndsTheClientAndFreesEverything) {
  ModeTarget target;
  const int listen = FreePort();
  RelayDaemon d({Rule(listen, target.Port())});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  ASSERT_TRUE(CanConnect(listen));
  ASSERT_TRUE(FirstConnectionThrough(d, target));
  const ProcStats base = d.Stats();
  for (int round = 0; round < 20; ++round) {
    for (char mode : {'R', 'r'}) {
      const int fd = ConnectMode(listen, mode);
      ASSERT_GE(fd, 0);
      const auto start = Clock::now();
      std::vector<char> buf(64 * 1024, 'c');
      bool ended = false;
      while (!ended && Clock::now() - start < 5s) {
        if (mode == 'R' && send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          ended = true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) <= 0 &&
            errno != EAGAIN) {
          ended = true;
        }
      }
      EXPECT_TRUE(ended) << "mode " << mode << " round " << round << ": the client side hangs";
      close(fd);
    }
  }
  EXPECT_LE(SettleSockets(d, base.sockets), base.sockets) << d.Stats();
  EXPECT_LE(d.Stats().pipes, base.pipes + kIdlePipeFds);
  // Still relaying.
  const int fd = ConnectMode(listen, 'E');
  EXPECT_TRUE(EchoIntact(fd, 1 << 20));
  close(fd);
}

// A target that is down refuses every dial: the client is closed at once,
// 200 times in a row, and nothing stays behind. A target that never answers
// (its listener's backlog is full, so its SYNs go unanswered) holds only the
// clients that wait for it: the daemon does not spin, and another rule and
// the admin API answer as before.
TEST(RelayHostile, TargetDownOrSilentHoldsNothingElseUp) {
  ModeTarget alive;
  const int downPort = FreePort();
  int silentPort = 0;
  const int silent = BoundSocket(SOCK_STREAM, silentPort);
  listen(silent, 0);
  std::vector<int> backlog;  // fill the silent listener's queue, never accepted
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(silentPort);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    backlog.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);

  const int toDown = FreePort(), toSilent = FreePort(), toAlive = FreePort();
  RelayDaemon d({Rule(toDown, downPort), Rule(toSilent, silentPort), Rule(toAlive, alive.Port())});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  ASSERT_TRUE(CanConnect(toAlive));
  ASSERT_TRUE(FirstConnectionThrough(d, alive));
  // The refused rule's first connection opens the rest of its listening
  // group: the baseline comes after it (the client sees the end once the
  // daemon has let it go).
  {
    const int fd = Connect(toDown);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
  const ProcStats base = d.Stats();

  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(toDown);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0) << "a refused dial left the client open";
    close(fd);
  }
  const auto refusedTook = Clock::now() - start;
  EXPECT_LT(refusedTook, 10s);
  EXPECT_LE(SettleSockets(d, base.sockets), base.sockets);

  std::vector<int> waiting;
  for (int i = 0; i < 50; ++i) waiting.push_back(Connect(toSilent));
  const ProcStats before = d.Stats();
  std::this_thread::sleep_for(2s);
  const ProcStats after = d.Stats();
  EXPECT_LT(after.cpuSeconds - before.cpuSeconds, 0.2) << "the daemon spins on pending dials";
  const int fd = ConnectMode(toAlive, 'E');
  EXPECT_TRUE(EchoIntact(fd, 1 << 20));
  close(fd);
  EXPECT_GE(d.Connections(), 50) << "the waiting clients should be counted";
  for (int w : waiting) close(w);
  for (int b : backlog) close(b);
  close(silent);
  std::cout << "refused dials: 200 in " << std::chrono::duration<double>(refusedTook).count()
            << " s; silent target: " << before << " -> " << after << "\n";
}

// For the daemons started while it lives: no UBSan vptr check (a no-op in a
// build without UBSan). That check reads the object's memory through a pipe
// it opens, and with no descriptor left the pipe fails and the check reports
// "invalid vptr" on a sound object, which reads as a use after free in the
// relay loop (ASan, which needs no descriptor, stays silent there). Every
// other report still goes to the daemon's stderr, a descriptor it holds from
// its start, where the test reads it: a log file named by log_path could not
// be opened while the daemon is exhausted.
class NoVptrCheck {
 public:
  NoVptrCheck() {
    char path[] = "/tmp/tarnwick-novptr-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    static constexpr char kSuppression[] = "vptr:*\n";
    const bool written = write(fd, kSuppression, sizeof kSuppression - 1) == sizeof kSuppression - 1;
    close(fd);
    if (!written) return;
    const char* was = std::getenv("UBSAN_OPTIONS");
    if (was != nullptr) saved_ = was;
    set_ = setenv("UBSAN_OPTIONS", (saved_.value_or("") + ":suppressions=" + path_).c_str(), 1) == 0;
  }
  ~NoVptrCheck() {
    if (set_ && saved_) {
      setenv("UBSAN_OPTIONS", saved_->c_str(), 1);
    } else if (set_) {
      unsetenv("UBSAN_OPTIONS");
    }
    if (!path_.empty()) unlink(path_.c_str());
  }
  NoVptrCheck(const NoVptrCheck&) = delete;
  NoVptrCheck& operator=(const NoVptrCheck&) = delete;

 private:
  std::string path_;
  std::optional<std::string> saved_;
  bool set_ = false;
};

// Out of descriptors: the daemon can neither accept nor dial, and must not
// spin while it waits; once descriptors free up it relays, accepts and
// answers the admin API again, and no sanitizer has reported anything.
TEST(RelayHostile, DescriptorExhaustionRecoversWithoutSpinning) {
  ModeTarget target;
  const int listen = FreePort();
  const NoVptrCheck noVptrCheck;
  RelayDaemon d({Rule(listen, target.Port())});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  ASSERT_TRUE(CanConnect(listen));
  ASSERT_TRUE(FirstConnectionThrough(d, target));
  const ProcStats base = d.Stats();
  ASSERT_TRUE(d.LimitDescriptors(static_cast<rlim_t>(base.fds + 24)));

  // Echo connections until the daemon has no descriptor left, then more
  // clients that it cannot take.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(ConnectMode(listen, 'E'));
  std::this_thread::sleep_for(500ms);
  const ProcStats exhausted = d.Stats();
  EXPECT_GE(exhausted.fds, base.fds + 20) << exhausted;
  std::this_thread::sleep_for(2s);
  const ProcStats later = d.Stats();
  EXPECT_LT(later.cpuSeconds - exhausted.cpuSeconds, 0.3) << "the daemon spins while exhausted";
  // The admin API too has no descriptor for a new connection now; it must
  // answer again once there are.
  for (int fd : held) close(fd);
  held.clear();
  EXPECT_LE(SettleSockets(d, base.sockets, 10s), base.sockets) << d.Stats();

  const auto start = Clock::now();
  bool relayed = false;
  while (!relayed && Clock::now() - start < 10s) {
    const int fd = ConnectMode(listen, 'E');
    relayed = fd >= 0 && EchoIntact(fd, 256 * 1024, 2s);
    if (fd >= 0) close(fd);
  }
  EXPECT_TRUE(relayed) << "no relaying after descriptors freed up";
  EXPECT_GE(d.Connections(), 0) << "the admin API does not answer after descriptors freed up";
  EXPECT_EQ(std::string::npos, d.Process().Stderr().find("Sanitizer")) << d.Process().Stderr();
  std::cout << "descriptor exhaustion: " << base << " -> " << exhausted << " -> " << later
            << " -> " << d.Stats() << "\n";
}

// Started with 128 descriptors, the relay stops taking connections 64 short
// of the limit: while it is exhausted the admin API still answers, and the
// relay takes connections again once some end.
TEST(RelayHostile, TheDescriptorReserveKeepsTheAdminApiReachable) {
  ModeTarget target;
  const int listen = FreePort();
  RelayDaemon d({Rule(listen, target.Port())}, 20000, 128);
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  if (d.FileLimit() != 128) GTEST_SKIP() << "the daemon raised its limit to " << d.FileLimit();
  ASSERT_TRUE(CanConnect(listen));
  ASSERT_TRUE(FirstConnectionThrough(d, target));
  const ProcStats base = d.Stats();

  std::vector<int> held;
  for (int i = 0; i < 60; ++i) held.push_back(ConnectMode(listen, 'E'));
  std::this_thread::sleep_for(500ms);
  const ProcStats exhausted = d.Stats();
  EXPECT_LE(exhausted.fds, 128 - 64 + 2) << "the relay reached into the reserve";
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(d.Connections(), 0) << "the admin API does not answer while the relay is exhausted";
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LT(d.Stats().cpuSeconds - exhausted.cpuSeconds, 0.3) << "the daemon spins while exhausted";

  for (int fd : held) close(fd);
  EXPECT_LE(SettleSockets(d, base.sockets, 10s), base.sockets) << d.Stats();
  const int fd = ConnectMode(listen, 'E');
  EXPECT_TRUE(EchoIntact(fd, 256 * 1024, 5s));
  if (fd >= 0) close(fd);
  std::cout << "descriptor reserve: " << base << " -> " << exhausted << " -> " << d.Stats() << "\n";
}

}  // namespace
}  // namespace tarnwick::testing
