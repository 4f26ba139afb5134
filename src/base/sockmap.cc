#include "base/sockmap.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/errno_text.h"
#include "core/format.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "base/rate_limit.h"

#if TARNWICK_SOCKMAP
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The compiled verdict program (bpf/relay_verdict.bpf.c), embedded by the
// build.
extern "C" const char tarnwick_relay_verdict_obj[];
extern "C" const char tarnwick_relay_verdict_obj_end[];
#endif

namespace tarnwick::base {

std::atomic<bool> tcpKernelFastPath{kDefaultTCPKernelFastPath};

namespace {

// Connections the path holds at once; one more is relayed by the loop.
constexpr uint32_t kPairs = 16384;

// The loaded program and its maps; set up once, before any link.
struct Path {
  core::Mutex initMu;
  bool tried GUARDED_BY(initMu) = false;
  std::atomic<bool> usable{false};
  std::string reason GUARDED_BY(initMu);
#if TARNWICK_SOCKMAP
  bpf_object* obj = nullptr;
  int socks = -1, verdictSocks = -1, peers = -1, bytesMap = -1, prog = -1;
  uint64_t* bytes = nullptr;  // the mapped counters, two per pair
  size_t bytesLen = 0;
#endif
  // Free pairs and each owner's live ones.
  core::Mutex mu;
  std::vector<uint32_t> freePairs GUARDED_BY(mu);
  std::unordered_map<const void*, std::vector<uint32_t>> live GUARDED_BY(mu);
};

Path& path() {
  static Path* p = new Path;  // links may outlive static destruction
  return *p;
}

bool forceLoadFailure = false;  // the test seam

}  // namespace

#if TARNWICK_SOCKMAP
namespace {

// On the thread running the self-test, while it runs: its link joins before
// the path counts as usable (connections of the relay loops do not) and
// whatever the setting says, so a path turned off can be turned on later.
thread_local bool selfTesting = false;

struct PeerOf {
  uint32_t peer;
  uint32_t slot;
};

uint64_t loadCount(const Path& p, uint32_t slot) {
  return __atomic_load_n(&p.bytes[slot], __ATOMIC_RELAXED);
}

bool cookieOf(int fd, uint64_t& cookie) {
  socklen_t len = sizeof cookie;
  return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0;
}

bool tcpInfo(int fd, tcp_info& ti) {
  socklen_t len = sizeof ti;
  std::memset(&ti, 0, sizeof ti);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0;
}

// Bytes written to the socket so far, SYN included on the dialling side;
// read acknowledged first, so an acknowledgement in between makes it
// smaller, never larger.
int64_t writtenCount(int fd) {
  tcp_info ti;
  if (!tcpInfo(fd, ti)) return -1;
  int outq = 0;
  if (::ioctl(fd, SIOCOUTQ, &outq) != 0) return -1;
  return static_cast<int64_t>(ti.tcpi_bytes_acked) + outq;
}

void closePath(Path& p) {
  if (p.bytes) ::munmap(p.bytes, p.bytesLen);
  p.bytes = nullptr;
  if (p.obj) bpf_object__close(p.obj);  // closes the maps and the program
  p.obj = nullptr;
  p.socks = p.verdictSocks = p.peers = p.bytesMap = p.prog = -1;
}

int silentLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }

std::string loadPath(Path& p) {
  if (forceLoadFailure) return "the BPF program could not be loaded (forced by a test)";
  const std::string jit = [] {
    char c = 0;
    const int fd = ::open("/proc/sys/net/core/bpf_jit_enable", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("?");
    const ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    return n == 1 ? std::string(1, c) : std::string("?");
  }();
  if (jit == "0") return "the BPF JIT is off (net.core.bpf_jit_enable = 0)";
  libbpf_set_print(silentLibbpf);
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "tarnwick_relay");
  const size_t size = static_cast<size_t>(tarnwick_relay_verdict_obj_end - tarnwick_relay_verdict_obj);
  p.obj = bpf_object__open_mem(tarnwick_relay_verdict_obj, size, &opts);
  if (!p.obj) return core::Sprintf("the BPF program does not open: %s", core::ErrnoText(errno));
  for (const char* name : {"socks", "verdict_socks", "bytes"}) {
    bpf_map* m = bpf_object__find_map_by_name(p.obj, name);
    if (!m) return core::Sprintf("the BPF program has no map %s", name);
    bpf_map__set_max_entries(m, 2 * kPairs);
  }
  bpf_map* peers = bpf_object__find_map_by_name(p.obj, "peers");
  if (!peers) return "the BPF program has no map peers";
  bpf_map__set_max_entries(peers, 2 * kPairs);
  if (bpf_object__load(p.obj) != 0) {
    const int err = errno;
    return core::Sprintf("the BPF program does not load (%s; it needs CAP_BPF and CAP_NET_ADMIN)",
                         core::ErrnoText(err));
  }
  p.socks = bpf_object__find_map_fd_by_name(p.obj, "socks");
  p.verdictSocks = bpf_object__find_map_fd_by_name(p.obj, "verdict_socks");
  p.peers = bpf_object__find_map_fd_by_name(p.obj, "peers");
  p.bytesMap = bpf_object__find_map_fd_by_name(p.obj, "bytes");
  bpf_program* prog = bpf_object__find_program_by_name(p.obj, "relay_verdict");
  if (!prog) return "the BPF program has no verdict";
  p.prog = bpf_program__fd(prog);
  bpf_prog_info info{};
  uint32_t infoLen = sizeof info;
  if (bpf_obj_get_info_by_fd(p.prog, &info, &infoLen) == 0 && info.jited_prog_len == 0) {
    return "the BPF program runs without the JIT";
  }
  if (bpf_prog_attach(p.prog, p.verdictSocks, BPF_SK_SKB_STREAM_VERDICT, 0) != 0) {
    return core::Sprintf("the stream verdict does not attach: %s", core::ErrnoText(errno));
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  p.bytesLen = (2 * kPairs * sizeof(uint64_t) + page - 1) / page * page;
  void* m = ::mmap(nullptr, p.bytesLen, PROT_READ | PROT_WRITE, MAP_SHARED, p.bytesMap, 0);
  if (m == MAP_FAILED) return core::Sprintf("the BPF counters do not map: %s", core::ErrnoText(errno));
  p.bytes = static_cast<uint64_t*>(m);
  return "";
}

// Two loopback connections joined through the path: a message each way
// arrives and is counted.
std::string selfTest() {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return "self-test: no socket";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  int s[4] = {-1, -1, -1, -1};  // s[0]-s[1] and s[2]-s[3] connected pairs
  std::string err;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    err = "self-test: no loopback listener";
  }
  for (int i = 0; err.empty() && i < 4; i += 2) {
    s[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s[i] < 0 || ::connect(s[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (s[i + 1] = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
      err = "self-test: no loopback connection";
    }
  }
  if (err.empty()) {
    bool failed = false;
    // s[1] plays the accepted client, s[2] the dialled target.
    auto link = FastLink::Attach(nullptr, s[1], s[2], failed);
    auto expect = [](int from, int to, const char* text) {
      const size_t n = std::strlen(text);
      if (::send(from, text, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
      char got[8] = {};
      pollfd pfd{to, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) != 1) return false;
      return ::recv(to, got, sizeof got, MSG_DONTWAIT) == static_cast<ssize_t>(n) && std::memcmp(got, text, n) == 0;
    };
    if (!link) {
      err = "self-test: the sockets do not join the path";
    } else if (!expect(s[0], s[3], "ping") || !expect(s[3], s[0], "pong!")) {
      err = "self-test: a message did not pass through the path";
    } else if (link->Bytes(0) != 4 || link->Bytes(1) != 5) {
      err = "self-test: the path's counts are wrong";
    }
    if (link) {
      std::atomic<int64_t> in{0}, out{0};
      link->Release(in, out);
    }
  }
  for (int fd : s) {
    if (fd >= 0) ::close(fd);
  }
  ::close(l);
  return err;
}

}  // namespace

void InitTCPFastPath() {
  Path& p = path();
  core::MutexLock lock(p.initMu);
  if (p.tried) return;
  p.tried = true;
  {
    core::MutexLock l(p.mu);
    p.freePairs.clear();
    for (uint32_t i = kPairs; i-- > 0;) p.freePairs.push_back(i);
  }
  std::string why = loadPath(p);
  if (why.empty()) {
    selfTesting = true;
    why = selfTest();
    selfTesting = false;
  }
  if (!why.empty()) {
    closePath(p);
    p.reason = why;
    core::Logf("TCP relay: splice in the relay loops (kernel fast path unusable: %s)", why);
    return;
  }
  p.usable.store(true, std::memory_order_release);
  if (tcpKernelFastPath.load()) {
    core::Logf("TCP relay: kernel fast path (BPF sockmap) for rules without a cap or PROXY header");
  } else {
    core::Logf("TCP relay: splice in the relay loops (kernel fast path turned off)");
  }
}

std::unique_ptr<FastLink> FastLink::Attach(const void* owner, int clientFd, int targetFd, bool& failed) {
  failed = false;
  Path& p = path();
  if (!selfTesting && (!tcpKernelFastPath.load(std::memory_order_relaxed) ||
                        !p.usable.load(std::memory_order_acquire))) {
    return nullptr;
  }
  uint32_t pair;
  {
    core::MutexLock lock(p.mu);
    if (p.freePairs.empty()) return nullptr;
    pair = p.freePairs.back();
    p.freePairs.pop_back();
  }
  const int fds[2] = {clientFd, targetFd};
  std::unique_ptr<FastLink> link(new FastLink(owner, pair, fds));
  auto giveBack = [&] {
    link->released_ = true;
    core::MutexLock lock(p.mu);
    p.freePairs.push_back(pair);
  };
  for (int i = 0; i < 2; ++i) {
    link->writtenBase_[i] = writtenCount(fds[i]);
    if (!cookieOf(fds[i], link->cookie_[i]) || link->writtenBase_[i] < 0) {
      giveBack();
      return nullptr;
    }
    __atomic_store_n(&p.bytes[2 * pair + i], 0, __ATOMIC_RELAXED);
  }
  // Where each socket's data goes first, then both sockets as redirect
  // targets, and only then the diversion itself: a socket diverted before
  // its peer could be found would lose what it received.
  int step = 0;
  for (int i = 0; i < 2; ++i) {
    const PeerOf to{2 * pair + static_cast<uint32_t>(1 - i), 2 * pair + static_cast<uint32_t>(i)};
    if (bpf_map_update_elem(p.peers, &link->cookie_[i], &to, BPF_ANY) != 0) goto undo;
    ++step;
  }
  for (int i = 0; i < 2; ++i) {
    const uint32_t key = 2 * pair + i;
    const uint32_t fd = static_cast<uint32_t>(fds[i]);
    if (bpf_map_update_elem(p.socks, &key, &fd, BPF_ANY) != 0) goto undo;
    ++step;
  }
  for (int i = 0; i < 2; ++i) {
    const uint32_t key = 2 * pair + i;
    const uint32_t fd = static_cast<uint32_t>(fds[i]);
    if (bpf_map_update_elem(p.verdictSocks, &key, &fd, BPF_ANY) != 0) {
      if (i == 1) {
        // The client's data is already diverted: the loop cannot take over
        // in order any more.
        failed = true;
      }
      goto undo;
    }
    ++step;
  }
  // Data queued before a socket was diverted waits for the next arrival;
  // setting the receive low-water mark signals readiness now, so it moves
  // on at once, ahead of anything later.
  for (int fd : fds) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  {
    core::MutexLock lock(p.mu);
    p.live[owner].push_back(pair);
  }
  return link;

undo:
  for (int i = 0; i < 2; ++i) {
    const uint32_t key = 2 * pair + i;
    if (step > 4 + i) bpf_map_delete_elem(p.verdictSocks, &key);
    if (step > 2 + i) bpf_map_delete_elem(p.socks, &key);
    if (step > i) bpf_map_delete_elem(p.peers, &link->cookie_[i]);
  }
  giveBack();
  return nullptr;
}

void FastLink::Release(std::atomic<int64_t>& in, std::atomic<int64_t>& out) {
  if (released_) return;
  released_ = true;
  unwatch();
  Path& p = path();
  for (int i = 0; i < 2; ++i) {
    const uint32_t key = 2 * pair_ + i;
    bpf_map_delete_elem(p.verdictSocks, &key);
    bpf_map_delete_elem(p.socks, &key);
    bpf_map_delete_elem(p.peers, &cookie_[i]);
  }
  core::MutexLock lock(p.mu);
  // Counted and unlisted under one lock: a reader sees the bytes once.
  in.fetch_add(static_cast<int64_t>(loadCount(p, 2 * pair_)), std::memory_order_relaxed);
  out.fetch_add(static_cast<int64_t>(loadCount(p, 2 * pair_ + 1)), std::memory_order_relaxed);
  if (auto it = p.live.find(owner_); it != p.live.end()) {
    auto& v = it->second;
    for (auto& x : v) {
      if (x == pair_) {
        x = v.back();
        v.pop_back();
        break;
      }
    }
    if (v.empty()) p.live.erase(it);
  }
  p.freePairs.push_back(pair_);
}

int64_t FastLink::Bytes(int dir) const {
  return static_cast<int64_t>(loadCount(path(), 2 * pair_ + static_cast<uint32_t>(dir)));
}

bool FastLink::Drained(int dir) const {
  const int src = fd_[dir];
  tcp_info ti;
  if (!tcpInfo(src, ti)) return false;
  // The received count includes the FIN's sequence number once it came.
  int64_t received = static_cast<int64_t>(ti.tcpi_bytes_received);
  switch (ti.tcpi_state) {
    case BPF_TCP_CLOSE_WAIT:  // the kernel's TCP states, as BPF names them
    case BPF_TCP_LAST_ACK:
    case BPF_TCP_CLOSING:
    case BPF_TCP_TIME_WAIT:
    case BPF_TCP_CLOSE:  // both ends closed (the caller has ruled out a reset)
      --received;
      break;
    default:
      return false;  // no end of stream yet
  }
  if (Bytes(dir) != received) return false;  // not all of it judged yet
  return backlog(dir) == 0;
}

// Each loop's links, looked at every kSweepNs while there are any. A
// direction whose count moved by less than kSweepBytes since the last look
// cannot have queued much more, so most looks cost two memory reads.
constexpr int64_t kSweepNs = 5'000'000;
constexpr int64_t kSweepBytes = 256 << 10;
// More than this queued for one peer: the connection leaves the path.
constexpr int64_t kBacklogLimit = 1 << 20;

struct LoopSweep {
  std::vector<FastLink*> links;
  bool armed = false;

  static LoopSweep& mine() {
    thread_local LoopSweep s;
    return s;
  }
  void arm(int loop) {
    if (armed || links.empty()) return;
    armed = true;
    WaitForCap(loop, 0, RateCap::NowNs() + kSweepNs, [](int l, uint64_t) { mine().run(l); });
  }
  void run(int loop) {
    armed = false;
    // A call may unwatch links (its own only): collect first.
    std::vector<std::pair<FastLink::BackloggedFn, uint64_t>> heavy;
    for (FastLink* f : links) {
      bool over = false;
      for (int dir = 0; dir < 2; ++dir) {
        const int64_t n = f->Bytes(dir);
        if (n - f->seen_[dir] < kSweepBytes) continue;
        f->seen_[dir] = n;
        if (f->backlog(dir) > kBacklogLimit) over = true;
      }
      if (over) heavy.emplace_back(f->backlogged_, f->key_);
    }
    for (auto& [fn, key] : heavy) fn(loop, key);
    arm(loop);
  }
};

void FastLink::Watch(int loop, uint64_t key, BackloggedFn backlogged) {
  loop_ = loop;
  key_ = key;
  backlogged_ = backlogged;
  LoopSweep& s = LoopSweep::mine();
  watchIndex_ = s.links.size();
  s.links.push_back(this);
  s.arm(loop);
}

void FastLink::unwatch() {
  if (!backlogged_) return;
  backlogged_ = nullptr;
  LoopSweep& s = LoopSweep::mine();
  FastLink* last = s.links.back();
  s.links[watchIndex_] = last;
  last->watchIndex_ = watchIndex_;
  s.links.pop_back();
}

int64_t FastLink::backlog(int dir) const {
  const int64_t written = writtenCount(fd_[1 - dir]);
  if (written < 0) return -1;
  return Bytes(dir) - (written - writtenBase_[1 - dir]);
}

void FastLink::StopDiverting() {
  if (!diverting_ || released_) return;
  diverting_ = false;
  unwatch();
  Path& p = path();
  for (int i = 0; i < 2; ++i) {
    const uint32_t key = 2 * pair_ + i;
    bpf_map_delete_elem(p.verdictSocks, &key);
  }
  settleSeen_ = false;
}

bool FastLink::Settled() {
  const int64_t n0 = Bytes(0), n1 = Bytes(1);
  const bool quiet = settleSeen_ && n0 == seen_[0] && n1 == seen_[1];
  settleSeen_ = true;
  seen_[0] = n0;
  seen_[1] = n1;
  return quiet && backlog(0) == 0 && backlog(1) == 0;
}

int64_t FastTrafficRead(const void* owner, int dir, const std::atomic<int64_t>& base) {
  Path& p = path();
  if (!p.usable.load(std::memory_order_relaxed)) return base.load(std::memory_order_relaxed);
  core::MutexLock lock(p.mu);
  int64_t n = base.load(std::memory_order_relaxed);
  if (auto it = p.live.find(owner); it != p.live.end()) {
    for (uint32_t pair : it->second) n += static_cast<int64_t>(loadCount(p, 2 * pair + static_cast<uint32_t>(dir)));
  }
  return n;
}

#else  // built without the fast path

void InitTCPFastPath() {
  Path& p = path();
  core::MutexLock lock(p.initMu);
  if (p.tried) return;
  p.tried = true;
  p.reason = "built without it";
  core::Logf("TCP relay: splice in the relay loops (built without the kernel fast path)");
}

std::unique_ptr<FastLink> FastLink::Attach(const void*, int, int, bool& failed) {
  failed = false;
  return nullptr;
}
void FastLink::Release(std::atomic<int64_t>&, std::atomic<int64_t>&) { released_ = true; }
void FastLink::Watch(int, uint64_t, BackloggedFn) {}
void FastLink::StopDiverting() {}
bool FastLink::Settled() { return true; }
int64_t FastLink::backlog(int) const { return 0; }
void FastLink::unwatch() {}
int64_t FastLink::Bytes(int) const { return 0; }
bool FastLink::Drained(int) const { return true; }
int64_t FastTrafficRead(const void*, int, const std::atomic<int64_t>& base) {
  return base.load(std::memory_order_relaxed);
}

#endif

FastLink::FastLink(const void* owner, uint32_t pair, const int fds[2]) : owner_(owner), pair_(pair) {
  fd_[0] = fds[0];
  fd_[1] = fds[1];
}

FastLink::~FastLink() {
  std::atomic<int64_t> in{0}, out{0};
  Release(in, out);  // a link dropped without a release: its counts go
}

bool TCPFastPathUsable() { return path().usable.load(std::memory_order_relaxed); }

std::string TCPFastPathUnusableReason() {
  Path& p = path();
  core::MutexLock lock(p.initMu);
  return p.reason;
}

// The test seams, declared in base/testing/seams.h (not included here: its
// headers bring glibc's netinet/tcp.h, whose tcp_info lacks the byte counts).
void SetTCPFastPathLoadFailureForTest(bool fail) { forceLoadFailure = fail; }

int FastLinkCountForTest() {
  Path& p = path();
  core::MutexLock lock(p.mu);
  size_t n = 0;
  for (const auto& [owner, pairs] : p.live) n += pairs.size();
  return static_cast<int>(n);
}

void ResetTCPFastPathForTest() {
  Path& p = path();
  core::MutexLock lock(p.initMu);
  p.tried = false;
  p.reason.clear();
  p.usable.store(false);
#if TARNWICK_SOCKMAP
  closePath(p);
#endif
}

}  // namespace tarnwick::base

