#include "base/tcp_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/address.h"
#include "base/engine.h"
#include "base/globals.h"
#include "core/format.h"
#include "core/log.h"
#include "pool/buffer_pool.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Executor = net::io_context::executor_type;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;
using boost::system::error_code;

// Accepts taken per readiness before the loop serves other work.
constexpr int kAcceptBatch = 32;
// Pause after the process ran out of descriptors or memory while accepting:
// the queued connection stays queued, and retrying at once would spin.
constexpr auto kAcceptExhaustedPause = std::chrono::milliseconds(50);
// Transfers one direction makes per wake-up before the loop serves others.
constexpr int kTransferRounds = 16;
// Per-loop buffer for small bursts and for bulk copies when no pipe is to
// be had; a read that fills it marks a direction as bulk.
constexpr size_t kScratchSize = 64 * 1024;
// A bulk direction goes back to copying after this many wake-ups in a row
// that each moved less than kScratchSize: a bulk stream's wake-ups vary in
// size, and one small one says little.
constexpr uint8_t kSmallWakesBeforeCopy = 4;
// splice() takes what the pipe holds; ask for more than any pipe holds.
constexpr size_t kSpliceAsk = 1 << 20;
constexpr int kKeepAliveSeconds = 15;
constexpr auto kStopWait = std::chrono::seconds(10);

void setStreamOptions(int fd) {
  const int one = 1;
  const int period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A literal "ip:port" (or ":port", the local system) as an endpoint; host
// names and service names are left to the resolver.
std::optional<tcp::endpoint> literalEndpoint(std::string_view hostport) {
  std::string host, port;
  if (!SplitHostPort(hostport, host, port) || port.empty()) return std::nullopt;
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (*end != '\0' || p < 0 || p > 65535) return std::nullopt;
  net::ip::address a;
  if (host.empty()) {
    a = net::ip::address_v4::loopback();
  } else if (!ParseLiteralIP(host, a)) {
    return std::nullopt;
  }
  return tcp::endpoint(a, static_cast<uint16_t>(p));
}

uint8_t* scratchBuffer() {
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (!scratch) scratch.reset(new uint8_t[kScratchSize]);
  return scratch.get();
}

// Pipes for splice(2), one pair per direction while its bytes are in
// flight. Each loop thread keeps a few idle ones; the number open in the
// process is bounded so pipes never crowd out sockets in the descriptor
// budget. Only loop threads use it.
struct Pipe {
  int r = -1;
  int w = -1;
  bool valid() const { return r >= 0; }
};

constexpr size_t kIdlePipesPerThread = 4;
std::atomic<int> pipesOpen{0};
std::atomic<int> pipeLimitForTest{-1};

int maxPipes() {
  static const int limit = [] {
    rlimit lim{};
    long files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      files = static_cast<long>(lim.rlim_cur);
    }
    return static_cast<int>(std::clamp<long>(files / 32, 8, 512));
  }();
  return limit;
}

void closePipe(Pipe& p) {
  ::close(p.r);
  ::close(p.w);
  p = Pipe{};
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
}

struct IdlePipes {
  std::vector<Pipe> pipes;
  ~IdlePipes() {
    for (auto& p : pipes) closePipe(p);
  }
};
thread_local IdlePipes idlePipes;

bool takePipe(Pipe& p) {
  const int testLimit = pipeLimitForTest.load(std::memory_order_relaxed);
  if (testLimit >= 0 && pipesOpen.load(std::memory_order_relaxed) >= testLimit) return false;
  auto& idle = idlePipes.pipes;
  if (!idle.empty()) {
    p = idle.back();
    idle.pop_back();
    return true;
  }
  if (pipesOpen.fetch_add(1, std::memory_order_relaxed) >= maxPipes()) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  p.r = fds[0];
  p.w = fds[1];
  return true;
}

// An empty pipe goes back for reuse; one that may hold bytes is closed.
void releasePipe(Pipe& p, bool empty) {
  if (!p.valid()) return;
  if (empty && idlePipes.pipes.size() < kIdlePipesPerThread) {
    idlePipes.pipes.push_back(p);
    p = Pipe{};
    return;
  }
  closePipe(p);
}

}  // namespace

void SetPipeLimitForTest(int n) { pipeLimitForTest.store(n, std::memory_order_relaxed); }

// One listening socket of the proxy's group and its accept loop's state.
// The acceptor and timer are used only on loop `loop`'s thread, where the
// connections it accepts are relayed too.
struct TCPProxy::Listener {
  explicit Listener(int l)
      : loop(l), ctx(Engine::Context(l)), acceptor(ctx.get_executor()), timer(ctx) {}
  void close() {
    error_code ignored;
    acceptor.close(ignored);
    timer.cancel();
  }
  const int loop;
  net::io_context& ctx;
  Acceptor acceptor;
  net::steady_timer timer;
  std::promise<void> done;  // set when the accept loop has ended
};

// ---------------------------------------------------------------------------
// Relay sockets do not go through Asio's reactor: each loop has a Poller over
// the epoll set the loop thread blocks in (Engine::LoopEpoll), which reports
// their events straight to it. A relay socket is registered once, edge-triggered, for input,
// output and peer shutdown, and leaves the set by being closed: no per-wait
// operation objects, no re-registration, a few hundred bytes per idle
// connection. Events carry a slot number and generation, so an event for a
// connection that has gone (or a socket it has replaced) finds nothing.

namespace {

class Poller {
 public:
  using Conn = TCPProxy::Conn;

  explicit Poller(int loop) : ctx_(Engine::Context(loop)), epfd_(Engine::LoopEpoll(loop)) {
    Engine::SetEventHandler(loop, &Poller::onEvents, this);
  }

  net::io_context& context() { return ctx_; }

  // Slots: loop thread only. A key is (generation << 32) | (slot << 1); the
  // low bit of an event's data names the socket (0 client, 1 target).
  uint64_t Attach(Conn* c) {
    uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back({});
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    slots_[slot].conn = c;
    return (static_cast<uint64_t>(slots_[slot].gen) << 32) | (static_cast<uint64_t>(slot) << 1);
  }
  void Detach(uint64_t key) {
    const uint32_t slot = static_cast<uint32_t>(key >> 1) & 0x7fffffffu;
    slots_[slot].conn = nullptr;
    // 31 bits: the top bit of an event's data belongs to the engine.
    slots_[slot].gen = (slots_[slot].gen + 1) & 0x7fffffffu;
    free_.push_back(slot);
  }
  Conn* Find(uint64_t key) const {
    const uint32_t slot = static_cast<uint32_t>(key >> 1) & 0x7fffffffu;
    if (slot >= slots_.size()) return nullptr;
    const Slot& s = slots_[slot];
    return s.gen == static_cast<uint32_t>(key >> 32) ? s.conn : nullptr;
  }

  bool Add(int fd, uint64_t data) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = data;
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void Modify(int fd, uint64_t data) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = data;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }

 private:
  struct Slot {
    Conn* conn = nullptr;
    uint32_t gen = 0;
  };

  // A batch of events from the loop's epoll set, on the loop's thread.
  static void onEvents(void* self, const epoll_event* events, int n);

  net::io_context& ctx_;
  const int epfd_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

// One Poller per loop, made on first use of the TCP relay, never destroyed.
Poller& pollerOf(int loop) {
  static std::vector<Poller*>* all = [] {
    auto* v = new std::vector<Poller*>();
    for (int i = 0; i < Engine::ThreadCount(); ++i) v->push_back(new Poller(i));
    return v;
  }();
  return *(*all)[static_cast<size_t>(loop)];
}

// Accepted sockets inherit keep-alive and no-delay from the listener on
// Linux; checked once on a real accepted socket, else set per connection.
bool inheritsStreamOptions(int fd) {
  static const bool inherits = [fd] {
    int keepAlive = 0, idle = 0, noDelay = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
    return keepAlive != 0 && idle == kKeepAliveSeconds && noDelay != 0;
  }();
  return inherits;
}

}  // namespace

// One admitted client and its target, on one loop from Start() on. Only
// prev/next/inList/stopQueued are touched elsewhere, under the proxy's
// connMapMutex_.
//
// Two directions, 0 (client to target) and 1 (target to client), driven by
// the sockets' edge-triggered readiness. An idle direction holds nothing
// but its sockets. Small bursts are copied through the loop's scratch
// buffer (for a few bytes recv/send beats two splices and needs no pipe); a
// read that fills the scratch buffer marks the direction as bulk, and a
// bulk direction splices through a pipe from the pipe pool until several
// wake-ups in a row move little again. Bytes a full destination does not
// take wait in the pipe or in a pooled buffer of their size.
//
// Nothing inside frees the connection: every entry point (Start, OnEvent,
// Resume, the resolver's callback, StopFromProxy) ends with settle(), which
// frees it once it is done.
class TCPProxy::Conn {
 public:
  Conn(std::shared_ptr<TCPProxy> proxy, int loop, int clientFd)
      : proxy_(std::move(proxy)), poller_(&pollerOf(loop)) {
    fd_[0] = clientFd;
  }

  net::io_context& context() { return poller_->context(); }

  void Start() {
    if (aborted_) {
      endConn();
      settle();
      return;
    }
    key_ = poller_->Attach(this);
    attached_ = true;
    if (!inheritsStreamOptions(fd_[0])) setStreamOptions(fd_[0]);
    if (!poller_->Add(fd_[0], key_)) {
      endConn();
    } else {
      connectTarget();
    }
    settle();
  }

  void OnEvent(int sock, uint32_t events) {
    uint8_t f = 0;
    if (events & EPOLLIN) f |= kReadable;
    if (events & EPOLLOUT) f |= kWritable;
    if (events & EPOLLRDHUP) f |= kReadable | kPeerShut;
    if (events & (EPOLLERR | EPOLLHUP)) f |= kReadable | kWritable | kPeerShut;
    ready_[sock] |= f;
    if (phase_ == Phase::kConnecting) {
      if (sock == 1 && (f & kWritable)) checkConnect(events);
    } else if (phase_ == Phase::kRelaying) {
      pump(0);
      pump(1);
    }
    settle();
  }

  // A direction that stopped to let others run carries on.
  void Resume() {
    pump(0);
    pump(1);
    settle();
  }

  // StopProxy's hand-over: end the connection now (or free one that ended
  // while the hand-over was queued).
  void StopFromProxy() {
    if (finished_) {
      delete this;
      return;
    }
    {
      std::lock_guard lock(proxy_->connMapMutex_);
      stopQueued = false;
    }
    aborted_ = true;
    switch (phase_) {
      case Phase::kStarting:  // Start() ends it
        closeFd(0);
        break;
      case Phase::kResolving:  // the resolver's callback ends it
        if (connect_ && connect_->resolver) connect_->resolver->cancel();
        break;
      case Phase::kConnecting:
        endConn();
        break;
      case Phase::kRelaying:
        abortRelay();
        break;
      case Phase::kDone:
        break;
    }
    settle();
  }

  // Guarded by the proxy's connMapMutex_.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool inList = false;
  bool stopQueued = false;

 private:
  enum : uint8_t { kReadable = 1, kWritable = 2, kPeerShut = 4 };
  enum class Phase : uint8_t { kStarting, kResolving, kConnecting, kRelaying, kDone };

  struct Dir {
    Pipe pipe;
    size_t pending = 0;  // bytes in the pipe
    pool::Buf buf;       // bytes a full destination has not taken yet
    size_t off = 0;      // buf[off, size) still to be written
    bool bulk = false;
    uint8_t smallWakes = 0;  // bulk wake-ups in a row that moved little
    bool done = false;
  };

  // Only while connecting to a target given by name.
  struct NamedTarget {
    std::unique_ptr<Resolver> resolver;
    std::vector<tcp::endpoint> candidates;
    size_t next = 0;
    std::string firstError;
  };

  std::atomic<int64_t>& counter(int i) { return i == 0 ? proxy_->TrafficIn : proxy_->TrafficOut; }

  void closeFd(int sock) {
    if (fd_[sock] >= 0) {
      ::close(fd_[sock]);
      fd_[sock] = -1;
    }
    ready_[sock] = 0;
  }

  // ---- connecting ----------------------------------------------------------

  const std::string& targetText() const {
    if (proxy_->HasBalanceList()) return (*proxy_->GetBalanceTargetAddressList())[targetIndex_];
    return proxy_->targetAddressText_;
  }

  const std::optional<tcp::endpoint>& literalTarget() const {
    return proxy_->HasBalanceList() ? proxy_->balanceEndpoints_[targetIndex_] : proxy_->targetEndpoint_;
  }

  void connectTarget() {
    if (proxy_->HasBalanceList()) targetIndex_ = static_cast<uint32_t>(proxy_->NextTargetIndex());
    if (const auto& ep = literalTarget()) {
      connectTo(*ep);
      return;
    }
    std::string host, port;
    if (!SplitHostPort(targetText(), host, port)) {
      fail(core::Sprintf("dial tcp %s: address %s: missing port in address", targetText(), targetText()));
      return;
    }
    connect_ = std::make_unique<NamedTarget>();
    connect_->resolver = std::make_unique<Resolver>(context().get_executor());
    phase_ = Phase::kResolving;
    connect_->resolver->async_resolve(host, port,
                                      [this](const error_code& ec, Resolver::results_type rs) {
                                        onResolved(ec, std::move(rs));
                                        settle();
                                      });
  }

  void onResolved(const error_code& ec, Resolver::results_type rs) {
    connect_->resolver.reset();
    if (aborted_) {
      endConn();
      return;
    }
    std::string host, port;
    SplitHostPort(targetText(), host, port);
    if (ec) {
      const std::string why = ec == net::error::host_not_found ? "no such host" : ec.message();
      fail(core::Sprintf("dial tcp: lookup %s: %s", host, why));
      return;
    }
    for (const auto& e : rs) connect_->candidates.push_back(e.endpoint());
    if (connect_->candidates.empty()) {
      fail(core::Sprintf("dial tcp: lookup %s: no such host", host));
      return;
    }
    connect_->next = 1;
    connectTo(connect_->candidates.front());
  }

  const tcp::endpoint& currentEndpoint() const {
    if (connect_ && connect_->next > 0) return connect_->candidates[connect_->next - 1];
    return *literalTarget();
  }

  void connectTo(const tcp::endpoint& ep) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connectFailed(core::Sprintf("dial tcp %s: socket: %s", EndpointText(ep), ErrnoText(errno)));
      return;
    }
    setStreamOptions(fd);
    const int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    if (rc != 0 && errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      connectFailed(core::Sprintf("dial tcp %s: connect: %s", EndpointText(ep), ErrnoText(err)));
      return;
    }
    fd_[1] = fd;
    ready_[1] = 0;
    if (!poller_->Add(fd, key_ | 1)) {
      const int err = errno;
      closeFd(1);
      connectFailed(core::Sprintf("dial tcp %s: epoll: %s", EndpointText(ep), ErrnoText(err)));
      return;
    }
    phase_ = Phase::kConnecting;
    if (rc == 0) startRelay();
  }

  // A connect that failed reports an error or hang-up with its writability;
  // only then is there a reason to read (a connected socket's relay sees
  // any later hang-up itself).
  void checkConnect(uint32_t events) {
    int err = 0;
    if (events & (EPOLLERR | EPOLLHUP)) {
      socklen_t len = sizeof err;
      if (::getsockopt(fd_[1], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      connect_.reset();
      startRelay();
      return;
    }
    closeFd(1);
    connectFailed(core::Sprintf("dial tcp %s: connect: %s", EndpointText(currentEndpoint()), ErrnoText(err)));
  }

  // Tries the next resolved address, else reports the first failure.
  void connectFailed(std::string error) {
    if (!connect_) {
      fail(error);
      return;
    }
    if (connect_->firstError.empty()) connect_->firstError = std::move(error);
    if (connect_->next < connect_->candidates.size()) {
      // New key: late events of the socket just closed must not reach the
      // next one.
      poller_->Detach(key_);
      key_ = poller_->Attach(this);
      poller_->Modify(fd_[0], key_);
      connectTo(connect_->candidates[connect_->next++]);
      return;
    }
    fail(connect_->firstError);
  }

  void fail(const std::string& error) {
    core::Logf("%s error:%s", proxy_->String(), error);
    endConn();
  }

  // ---- relaying ------------------------------------------------------------

  void startRelay() {
    phase_ = Phase::kRelaying;
    liveRelayTasks.fetch_add(2, std::memory_order_relaxed);
    pump(0);
    pump(1);
  }

  void pump(int i) {
    Dir& d = dirs_[i];
    if (phase_ != Phase::kRelaying || d.done) return;
    const int in = fd_[i];
    const int out = fd_[1 - i];
    uint8_t& rin = ready_[i];
    uint8_t& rout = ready_[1 - i];
    size_t moved = 0;
    for (int round = 0;;) {
      if (d.pending > 0) {  // bytes in the pipe go first
        if (!(rout & kWritable)) return;
        const ssize_t m = ::splice(d.pipe.r, nullptr, out, nullptr, d.pending,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          d.pending -= static_cast<size_t>(m);
          counter(i).fetch_add(m, std::memory_order_relaxed);
        } else if (m < 0 && errno == EAGAIN) {
          rout &= ~kWritable;
          return;
        } else if (m == 0 || errno != EINTR) {
          abortRelay();
          return;
        }
        continue;
      }
      if (d.buf) {  // then the bytes a full destination left over
        if (!(rout & kWritable)) return;
        size_t sent = d.off;
        const bool all = sendSome(out, d.buf.data(), d.buf.size(), sent, i);
        d.off = sent;
        if (!all) {
          if (errno != EAGAIN) {
            abortRelay();
            return;
          }
          rout &= ~kWritable;
          return;
        }
        pool::PutBuf(std::move(d.buf));
        d.off = 0;
      }
      if (!(rin & kReadable)) break;
      if (round++ == kTransferRounds) {
        yield();
        break;
      }
      if (d.bulk && (d.pipe.valid() || takePipe(d.pipe))) {
        const ssize_t n = ::splice(in, nullptr, d.pipe.w, nullptr, kSpliceAsk,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          d.pending = static_cast<size_t>(n);
          moved += static_cast<size_t>(n);
        } else if (n == 0) {
          endDirection(i);
          return;
        } else if (errno == EAGAIN) {
          rin &= ~kReadable;
          if (moved >= kScratchSize) {
            d.smallWakes = 0;
          } else if (++d.smallWakes == kSmallWakesBeforeCopy) {
            d.bulk = false;
            d.smallWakes = 0;
          }
          break;
        } else if (errno != EINTR) {
          abortRelay();
          return;
        }
        continue;
      }
      uint8_t* scratch = scratchBuffer();
      const ssize_t n = ::recv(in, scratch, kScratchSize, MSG_DONTWAIT);
      if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        if (got == kScratchSize) {
          d.bulk = true;
        } else if (!(rin & kPeerShut)) {
          // A short read emptied the socket; the next bytes bring a new
          // edge. (A queued end of stream was flagged with its edge.)
          rin &= ~kReadable;
        }
        size_t sent = 0;
        if (rout & kWritable) {
          if (sendSome(out, scratch, got, sent, i)) continue;
          if (errno != EAGAIN) {
            abortRelay();
            return;
          }
          rout &= ~kWritable;
        }
        // The scratch buffer belongs to the loop: keep the rest aside.
        d.buf = pool::GetBuf(got - sent);
        std::memcpy(d.buf.data(), scratch + sent, got - sent);
        d.off = 0;
        return;
      }
      if (n == 0) {
        endDirection(i);
        return;
      }
      if (errno == EAGAIN) {
        rin &= ~kReadable;
        break;
      }
      if (errno != EINTR) {
        abortRelay();
        return;
      }
    }
    releasePipe(d.pipe, true);  // nothing in flight here
  }

  // Writes what the destination takes, counting it; false with errno set
  // when a write failed (EAGAIN included).
  bool sendSome(int out, const uint8_t* data, size_t len, size_t& sent, int i) {
    while (sent < len) {
      const ssize_t m = ::send(out, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m > 0) {
        sent += static_cast<size_t>(m);
        counter(i).fetch_add(m, std::memory_order_relaxed);
      } else if (m == 0) {
        errno = EPIPE;
        return false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Lets the loop serve others; the readiness already seen stays recorded.
  void yield() {
    net::post(context(), [p = poller_, key = key_] {
      if (Conn* c = p->Find(key)) c->Resume();
    });
  }

  void releaseDir(Dir& d) {
    releasePipe(d.pipe, d.pending == 0);
    d.pending = 0;
    if (d.buf) pool::PutBuf(std::move(d.buf));
    d.off = 0;
  }

  // End of stream from direction i's source travels on as a half-close;
  // the other direction carries on until it ends too.
  void endDirection(int i) {
    Dir& d = dirs_[i];
    d.done = true;
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
    releaseDir(d);
    if (dirs_[1 - i].done) {
      endConn();  // closing sends the end of stream; both sides are drained
    } else {
      ::shutdown(fd_[1 - i], SHUT_WR);
    }
  }

  // An error on either side ends both directions at once.
  void abortRelay() {
    for (Dir& d : dirs_) {
      if (d.done) continue;
      d.done = true;
      liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
      releaseDir(d);
    }
    endConn();
  }

  // Closes both sockets and lowers the counts (target first, as the relay
  // always has).
  void endConn() {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    closeFd(1);
    proxy_->AddCurrentConnections(-1);
    closeFd(0);
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
  }

  void settle() {
    if (phase_ != Phase::kDone || finished_) return;
    if (attached_) {
      poller_->Detach(key_);
      attached_ = false;
    }
    connect_.reset();
    const std::shared_ptr<TCPProxy> proxy = std::move(proxy_);  // outlives `delete this`
    if (proxy->unlink(this)) {
      delete this;
    } else {
      finished_ = true;  // StopFromProxy frees it
    }
  }

  std::shared_ptr<TCPProxy> proxy_;
  Poller* poller_;
  uint64_t key_ = 0;
  int fd_[2] = {-1, -1};  // 0 client, 1 target
  uint8_t ready_[2] = {0, 0};
  Phase phase_ = Phase::kStarting;
  bool aborted_ = false;
  bool attached_ = false;
  bool finished_ = false;
  uint32_t targetIndex_ = 0;
  Dir dirs_[2];
  std::unique_ptr<NamedTarget> connect_;
};

namespace {

void Poller::onEvents(void* self, const epoll_event* events, int n) {
  auto* p = static_cast<Poller*>(self);
  for (int k = 0; k < n; ++k) {
    const uint64_t data = events[k].data.u64;
    if (Conn* c = p->Find(data & ~uint64_t{1})) c->OnEvent(static_cast<int>(data & 1), events[k].events);
  }
}

}  // namespace

namespace {

net::awaitable<void> acceptLoop(std::shared_ptr<TCPProxy::Listener> l,
                                std::function<void(int, const sockaddr*, socklen_t)> admit,
                                std::string listenAddress, std::string network);

// Listening sockets per proxy: one per loop, up to this many.
constexpr int kMaxListeners = 8;
std::atomic<unsigned> nextFirstLoop{0};

}  // namespace

TCPProxy::TCPProxy(std::string proxyType, std::string listenIP, std::string targetIP,
                   TargetList balanceTargetAddressList, int listenPort, int targetPort,
                   std::string safeMode)
    : TCPUDPProxyCommonConf(std::move(proxyType), std::move(listenIP), std::move(targetIP),
                            std::move(balanceTargetAddressList), listenPort, targetPort,
                            std::move(safeMode)) {
  targetAddressText_ = JoinHostPort(GetTargetIP(), GetTargetPort());
  if (HasBalanceList()) {
    for (const auto& entry : *GetBalanceTargetAddressList()) {
      balanceEndpoints_.push_back(literalEndpoint(entry));
    }
  } else {
    targetEndpoint_ = literalEndpoint(targetAddressText_);
  }
}

TCPProxy::~TCPProxy() = default;

std::string TCPProxy::GetStatus() const {
  std::lock_guard lock(listenConnMutex_);
  return listeners_.empty() ? "stopped" : "listening";
}

int TCPProxy::ListeningPort() const {
  std::lock_guard lock(listenConnMutex_);
  return boundPort_;
}

std::string TCPProxy::listenError(const char* op, int err) const {
  return core::Sprintf("listen %s %s: %s: %s", GetProxyType(), GetListentAddress(), op,
                       ErrnoText(err));
}

// The proxy listens with a group of sockets sharing the port through
// SO_REUSEPORT, one per loop, so that each loop accepts and relays its own
// connections without handing them across threads. The first socket binds
// without the option: that bind fails exactly when a plain listener would
// (another process, or another proxy of this one, holds the port); only
// then does it join the group, which the others join in turn.
std::vector<int> TCPProxy::openListeners(int count, std::string& error) {
  std::vector<int> fds;
  auto r = ResolveAddress(GetProxyType(), GetListentAddress(), true);
  if (!r.ok()) {
    error = core::Sprintf("listen %s: %s", GetProxyType(), r.error().Message());
    return fds;
  }
  // Of several addresses the first IPv4 one, as a name that resolves to
  // both families is listened on once.
  net::ip::address addr = r->addresses.front();
  for (const auto& a : r->addresses) {
    if (a.is_v4()) {
      addr = a;
      break;
    }
  }
  tcp::endpoint ep(addr, r->port);
  const int one = 1;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (i == 0) error = listenError("socket", errno);
      break;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setStreamOptions(fd);  // accepted sockets inherit them
    if (addr.is_v6()) {
      const int v6only = r->dualStack ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (i > 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      if (i == 0) error = listenError("bind", errno);
      ::close(fd);
      break;
    }
    if (i == 0) {
      // Port 0: the others join the port the kernel chose.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      ep.port(ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    if (::listen(fd, 65535) != 0) {  // the kernel caps it at somaxconn
      if (i == 0) error = listenError("listen", errno);
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;  // a group smaller than asked for still serves
}

void TCPProxy::StartProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (!listeners_.empty()) {
    core::Logf("proxy %s is started", String());
    return;
  }
  const int loops = Engine::ThreadCount();
  const int count = std::min(loops, kMaxListeners);
  std::string error;
  const std::vector<int> fds = openListeners(count, error);
  if (fds.empty()) {
    SetLastStartError(error);
    if (error.find("Only one usage of each socket address") != std::string::npos) {
      core::Logf("监听IP端口[%s]已被占用,proxy[%s]启动失败", GetListentAddress(), String());
    } else {
      core::Logf("Cannot start proxy[%s]:%s", String(), error);
    }
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fds[0], reinterpret_cast<sockaddr*>(&ss), &len);
  const tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  boundPort_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Proxies start their groups on different loops when there are more
  // loops than sockets per group.
  const unsigned first = nextFirstLoop.fetch_add(static_cast<unsigned>(fds.size()));
  for (size_t i = 0; i < fds.size(); ++i) {
    auto l = std::make_shared<Listener>(static_cast<int>((first + i) % static_cast<unsigned>(loops)));
    error_code ec;
    l->acceptor.assign(protocol, fds[i], ec);
    listeners_.push_back(std::move(l));
  }
  SetLastStartError("");
  core::Logf("[proxy][start][%s]", String());
  auto self = shared_from_this();
  for (const auto& l : listeners_) {
    liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
    const int loop = l->loop;
    net::co_spawn(
        l->ctx,
        acceptLoop(l,
                   [self, loop](int cfd, const sockaddr* peer, socklen_t peerLen) {
                     self->admit(cfd, peer, peerLen, loop);
                   },
                   GetListentAddress(), GetProxyType()),
        net::detached);
  }
}

void TCPProxy::StopProxy() {
  std::lock_guard lock(listenConnMutex_);
  struct LogStop {
    const std::string& text;
    ~LogStop() { core::Logf("[proxy][stop][%s]", text); }
  } logStop{String()};  // logged on every way out, before the mutex is released
  if (listeners_.empty()) return;
  std::vector<std::shared_ptr<Listener>> ls = std::move(listeners_);
  listeners_.clear();
  boundPort_ = 0;
  // A loop thread must not wait for the loops (it may be the one to run
  // what it waits for); there the stop completes asynchronously.
  const bool canWait = !Engine::InLoopThread();
  std::vector<std::future<void>> acceptEnded;
  for (const auto& l : ls) {
    acceptEnded.push_back(l->done.get_future());
    net::post(l->ctx, [l] { l->close(); });
  }
  if (canWait) {
    for (auto& f : acceptEnded) f.wait_for(kStopWait);
  }

  std::unique_lock connLock(connMapMutex_);
  for (Conn* c = conns_; c != nullptr;) {
    Conn* next = c->next;
    c->prev = c->next = nullptr;
    c->inList = false;
    c->stopQueued = true;
    net::post(c->context(), [c] { c->StopFromProxy(); });
    c = next;
  }
  conns_ = nullptr;
  if (canWait) connsDrained_.wait_for(connLock, kStopWait, [this] { return liveConns_ == 0; });
}

// On the accepting loop's thread; the connection is relayed there too.
void TCPProxy::admit(int fd, const sockaddr* peer, socklen_t peerLen, int loop) {
  const std::string remote = AddressText(peer, peerLen);
  if (!SafeCheck(remote)) {
    core::Logf("[%s]新连接 [%s]安全检查未通过", GetKey(), remote);
    ::close(fd);
    return;
  }
  if (!CheckConnections()) {
    PrintConnectionsInfo();
    core::Logf("[%s]超出最大连接数限制,不再接受新连接", GetKey());
    ::close(fd);
    return;
  }
  auto* c = new Conn(shared_from_this(), loop, fd);
  {
    std::lock_guard lock(connMapMutex_);
    c->next = conns_;
    if (conns_ != nullptr) conns_->prev = c;
    conns_ = c;
    c->inList = true;
    ++liveConns_;
  }
  AddCurrentConnections(1);
  liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
  c->Start();
}

bool TCPProxy::unlink(Conn* c) {
  std::lock_guard lock(connMapMutex_);
  if (c->inList) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (conns_ == c) conns_ = c->next;
    c->prev = c->next = nullptr;
    c->inList = false;
  }
  if (--liveConns_ == 0) connsDrained_.notify_all();
  return !c->stopQueued;
}

namespace {

net::awaitable<void> acceptLoop(std::shared_ptr<TCPProxy::Listener> l,
                                std::function<void(int, const sockaddr*, socklen_t)> admit,
                                std::string listenAddress, std::string network) {
  bool ready = false;
  for (;;) {
    if (!ready) {
      auto [ec] = co_await l->acceptor.async_wait(Acceptor::wait_read,
                                                  net::as_tuple(net::use_awaitable));
      if (ec) break;
    }
    ready = false;
    if (!l->acceptor.is_open()) break;
    bool exhausted = false;
    int taken = 0;
    for (; taken < kAcceptBatch && l->acceptor.is_open(); ++taken) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      const int fd = ::accept4(l->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                               &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd, reinterpret_cast<const sockaddr*>(&peer), len);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;  // the next one may be fine
      core::Logf(" Cannot accept connection due to error %s",
                 core::Sprintf("accept %s %s: accept4: %s", network, listenAddress, ErrnoText(err)));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        exhausted = true;
        break;
      }
    }
    if (!l->acceptor.is_open()) break;
    if (exhausted) {
      l->timer.expires_after(kAcceptExhaustedPause);
      co_await l->timer.async_wait(net::as_tuple(net::use_awaitable));
      ready = true;
    } else if (taken == kAcceptBatch) {
      // More may be queued; their readiness has been seen already.
      co_await net::post(l->acceptor.get_executor(), net::use_awaitable);
      ready = true;
    }
  }
  liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
  l->done.set_value();
}

}  // namespace

}  // namespace tarnwick::base
