#include "base/tcp_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
using Socket = net::basic_stream_socket<tcp, Executor>;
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

// The listening socket and the accept loop's state. The acceptor and timer
// are used only on `ctx`'s thread.
struct TCPProxy::Listener {
  explicit Listener(net::io_context& c) : ctx(c), acceptor(c.get_executor()), timer(c) {}
  void close() {
    error_code ignored;
    acceptor.close(ignored);
    timer.cancel();
  }
  net::io_context& ctx;
  Acceptor acceptor;
  net::steady_timer timer;
  std::promise<void> done;  // set when the accept loop has ended
};

// One admitted client and its target. Lives on one loop (ctx_) from
// start() on; only prev/next/inList/stopQueued are touched elsewhere, under
// the proxy's connMapMutex_.
//
// The relay is two directions, 0 (client to target) and 1 (target to
// client). A direction waits for readability holding nothing but its
// sockets; once readable it takes a pipe (or, when none is to be had, a
// pooled buffer), moves what is there and gives the pipe back once drained.
// Each direction always has exactly one thing outstanding (a wait, a posted
// continuation) until it is done; the connection ends when both are done.
// Every call that may end the connection is the last thing its caller does.
class TCPProxy::Conn {
 public:
  Conn(std::shared_ptr<TCPProxy> proxy, net::io_context& ctx, int clientFd, bool v6)
      : proxy_(std::move(proxy)),
        ctx_(ctx),
        client_(ctx.get_executor()),
        target_(ctx.get_executor()),
        clientFd_(clientFd),
        clientV6_(v6) {}

  net::io_context& context() { return ctx_; }

  void start() {
    if (aborted_) {
      finish();
      return;
    }
    error_code ec;
    client_.assign(clientV6_ ? tcp::v6() : tcp::v4(), clientFd_, ec);
    if (ec) {
      ::close(clientFd_);
      clientFd_ = -1;
      finish();
      return;
    }
    clientFd_ = -1;
    setStreamOptions(client_.native_handle());
    connectTarget();
  }

  // StopProxy's hand-over: close everything (or free a connection that
  // finished while the hand-over was queued).
  void stopFromProxy() {
    if (finished_) {
      delete this;
      return;
    }
    {
      std::lock_guard lock(proxy_->connMapMutex_);
      stopQueued = false;
    }
    abort();
  }

  // Guarded by the proxy's connMapMutex_.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool inList = false;
  bool stopQueued = false;

 private:
  struct Dir {
    Pipe pipe;
    size_t pending = 0;  // bytes in the pipe
    pool::Buf buf;   // bytes a full destination has not taken yet
    size_t off = 0;  // buf[off, size) still to be written
    bool bulk = false;
    bool done = false;
  };

  Socket& src(int i) { return i == 0 ? client_ : target_; }
  Socket& dst(int i) { return i == 0 ? target_ : client_; }
  std::atomic<int64_t>& counter(int i) { return i == 0 ? proxy_->TrafficIn : proxy_->TrafficOut; }

  void connectTarget() {
    size_t index = 0;
    const std::optional<tcp::endpoint>* ep = &proxy_->targetEndpoint_;
    if (proxy_->HasBalanceList()) {
      index = proxy_->NextTargetIndex();
      ep = &proxy_->balanceEndpoints_[index];
    }
    targetIndex_ = index;
    if (ep->has_value()) {
      connectTo(**ep);
      return;
    }
    std::string host, port;
    if (!SplitHostPort(targetText(), host, port)) {
      fail(core::Sprintf("dial tcp %s: address %s: missing port in address", targetText(),
                         targetText()));
      return;
    }
    resolver_ = std::make_unique<Resolver>(ctx_.get_executor());
    resolver_->async_resolve(host, port, [this](const error_code& ec, Resolver::results_type rs) {
      onResolved(ec, std::move(rs));
    });
  }

  const std::string& targetText() const {
    if (proxy_->HasBalanceList()) return (*proxy_->GetBalanceTargetAddressList())[targetIndex_];
    return proxy_->targetAddressText_;
  }

  void onResolved(const error_code& ec, Resolver::results_type rs) {
    resolver_.reset();
    if (aborted_) {
      finish();
      return;
    }
    if (ec) {
      std::string host, port;
      SplitHostPort(targetText(), host, port);
      const std::string why = ec == net::error::host_not_found ? "no such host" : ec.message();
      fail(core::Sprintf("dial tcp: lookup %s: %s", host, why));
      return;
    }
    candidates_ = std::make_unique<std::vector<tcp::endpoint>>();
    for (const auto& e : rs) candidates_->push_back(e.endpoint());
    if (candidates_->empty()) {
      std::string host, port;
      SplitHostPort(targetText(), host, port);
      fail(core::Sprintf("dial tcp: lookup %s: no such host", host));
      return;
    }
    nextCandidate_ = 1;
    connectTo(candidates_->front());
  }

  void connectTo(const tcp::endpoint& ep) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connectFailed(core::Sprintf("dial tcp %s: socket: %s", EndpointText(ep), ErrnoText(errno)));
      return;
    }
    setStreamOptions(fd);
    error_code ec;
    target_.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      connectFailed(core::Sprintf("dial tcp %s: socket: %s", EndpointText(ep), ec.message()));
      return;
    }
    target_.async_connect(ep, [this, ep](const error_code& ec) {
      if (aborted_) {
        finish();
        return;
      }
      if (ec) {
        connectFailed(core::Sprintf("dial tcp %s: connect: %s", EndpointText(ep),
                                    ec.category() == boost::system::system_category()
                                        ? ErrnoText(ec.value())
                                        : ec.message()));
        return;
      }
      candidates_.reset();
      startRelay();
    });
  }

  // Tries the next resolved address, else reports the first failure.
  void connectFailed(std::string error) {
    if (firstError_.empty()) firstError_ = std::move(error);
    error_code ignored;
    target_.close(ignored);
    if (candidates_ && nextCandidate_ < candidates_->size()) {
      connectTo((*candidates_)[nextCandidate_++]);
      return;
    }
    fail(std::move(firstError_));
  }

  void fail(const std::string& error) {
    core::Logf("%s error:%s", proxy_->String(), error);
    finish();
  }

  void startRelay() {
    liveRelayTasks.fetch_add(2, std::memory_order_relaxed);
    // Bytes may already wait on either side (their readiness came before
    // anyone waited), so both directions start by trying to move them.
    net::post(ctx_, [this] { transfer(1); });
    transfer(0);
  }

  void waitRead(int i) {
    src(i).async_wait(Socket::wait_read, [this, i](const error_code& ec) {
      if (ec) {
        endDirection(i, false);
      } else {
        transfer(i);
      }
    });
  }

  void waitWrite(int i) {
    dst(i).async_wait(Socket::wait_write, [this, i](const error_code& ec) {
      if (ec) {
        endDirection(i, false);
      } else {
        transfer(i);
      }
    });
  }

  // Small bursts are copied through the loop's scratch buffer: for a few
  // bytes recv/send is cheaper than two splices and needs no pipe. A read
  // that fills the scratch buffer marks the direction as bulk, and bulk
  // directions splice through a pipe until a wake-up moves little again.
  void transfer(int i) {
    if (aborted_) {
      endDirection(i, false);
      return;
    }
    Dir& d = dirs_[i];
    if (d.pipe.valid() || (!d.buf && d.bulk && takePipe(d.pipe))) {
      spliceRounds(i, d, 0);
    } else {
      copyRounds(i, d, 0);
    }
  }

  void spliceRounds(int i, Dir& d, int round) {
    const int in = src(i).native_handle();
    const int out = dst(i).native_handle();
    size_t moved = 0;
    for (;;) {
      if (d.pending == 0) {
        if (round++ == kTransferRounds) {
          releasePipe(d.pipe, true);
          net::post(ctx_, [this, i] { transfer(i); });
          return;
        }
        const ssize_t n = ::splice(in, nullptr, d.pipe.w, nullptr, kSpliceAsk,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          d.pending = static_cast<size_t>(n);
          moved += static_cast<size_t>(n);
        } else if (n == 0) {
          endDirection(i, true);
          return;
        } else if (errno == EAGAIN) {
          releasePipe(d.pipe, true);
          if (moved < kScratchSize) d.bulk = false;
          waitRead(i);
          return;
        } else if (errno != EINTR) {
          endDirection(i, false);
          return;
        }
        continue;
      }
      const ssize_t m = ::splice(d.pipe.r, nullptr, out, nullptr, d.pending,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        d.pending -= static_cast<size_t>(m);
        counter(i).fetch_add(m, std::memory_order_relaxed);
      } else if (m < 0 && errno == EAGAIN) {
        waitWrite(i);
        return;
      } else if (m == 0 || errno != EINTR) {
        endDirection(i, false);
        return;
      }
    }
  }

  // Writes what it can; false with errno set when the write failed (EAGAIN
  // included).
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

  void copyRounds(int i, Dir& d, int round) {
    const int in = src(i).native_handle();
    const int out = dst(i).native_handle();
    for (;;) {
      if (d.buf) {  // the part a full destination did not take last time
        size_t sent = d.off;
        const bool ok = sendSome(out, d.buf.data(), d.buf.size(), sent, i);
        d.off = sent;
        if (!ok) {
          if (errno == EAGAIN) {
            waitWrite(i);
          } else {
            endDirection(i, false);
          }
          return;
        }
        pool::PutBuf(std::move(d.buf));
        d.off = 0;
      }
      if (d.bulk && takePipe(d.pipe)) {
        spliceRounds(i, d, round);
        return;
      }
      if (round++ == kTransferRounds) {
        net::post(ctx_, [this, i] { transfer(i); });
        return;
      }
      uint8_t* scratch = scratchBuffer();
      const ssize_t n = ::recv(in, scratch, kScratchSize, MSG_DONTWAIT);
      if (n > 0) {
        size_t sent = 0;
        if (!sendSome(out, scratch, static_cast<size_t>(n), sent, i)) {
          if (errno != EAGAIN) {
            endDirection(i, false);
            return;
          }
          // Keep the rest in a pooled buffer of its own until the
          // destination takes it; the scratch buffer belongs to the loop.
          d.buf = pool::GetBuf(static_cast<size_t>(n) - sent);
          std::memcpy(d.buf.data(), scratch + sent, d.buf.size());
          d.off = 0;
          waitWrite(i);
          return;
        }
        if (static_cast<size_t>(n) == kScratchSize) d.bulk = true;
      } else if (n == 0) {
        endDirection(i, true);
        return;
      } else if (errno == EAGAIN) {
        waitRead(i);
        return;
      } else if (errno != EINTR) {
        endDirection(i, false);
        return;
      }
    }
  }

  // A clean end (end of stream from the source) travels on as a half-close
  // and the other direction carries on; an error ends both at once.
  void endDirection(int i, bool clean) {
    Dir& d = dirs_[i];
    d.done = true;
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
    releasePipe(d.pipe, d.pending == 0);
    d.pending = 0;
    if (d.buf) pool::PutBuf(std::move(d.buf));
    d.off = 0;
    if (clean && !aborted_) {
      ::shutdown(dst(i).native_handle(), SHUT_WR);
    } else {
      abort();
    }
    if (dirs_[1 - i].done) finish();
  }

  // Closes both sockets; whatever waits on them completes as aborted.
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    error_code ignored;
    target_.close(ignored);
    client_.close(ignored);
    if (clientFd_ >= 0) {
      ::close(clientFd_);
      clientFd_ = -1;
    }
    if (resolver_) resolver_->cancel();
  }

  void finish() {
    error_code ignored;
    target_.close(ignored);
    proxy_->AddCurrentConnections(-1);
    client_.close(ignored);
    if (clientFd_ >= 0) {
      ::close(clientFd_);
      clientFd_ = -1;
    }
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
    const std::shared_ptr<TCPProxy> proxy = std::move(proxy_);  // outlives `delete this`
    if (proxy->unlink(this)) {
      delete this;
    } else {
      finished_ = true;  // stopFromProxy frees it
    }
  }

  std::shared_ptr<TCPProxy> proxy_;
  net::io_context& ctx_;
  Socket client_;
  Socket target_;
  int clientFd_;  // until start() hands it to client_
  bool clientV6_;
  bool aborted_ = false;
  bool finished_ = false;
  size_t targetIndex_ = 0;
  Dir dirs_[2];
  // Only while connecting to a target given by name.
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<std::vector<tcp::endpoint>> candidates_;
  size_t nextCandidate_ = 0;
  std::string firstError_;
};

namespace {

net::awaitable<void> acceptLoop(std::shared_ptr<TCPProxy::Listener> l,
                                std::function<void(int, const sockaddr*, socklen_t)> admit,
                                std::string listenAddress, std::string network);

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
  return listener_ ? "listening" : "stopped";
}

int TCPProxy::ListeningPort() const {
  std::lock_guard lock(listenConnMutex_);
  return boundPort_;
}

std::string TCPProxy::listenError(const char* op, int err) const {
  return core::Sprintf("listen %s %s: %s: %s", GetProxyType(), GetListentAddress(), op,
                       ErrnoText(err));
}

int TCPProxy::openListener(std::string& error) {
  auto r = ResolveAddress(GetProxyType(), GetListentAddress(), true);
  if (!r.ok()) {
    error = core::Sprintf("listen %s: %s", GetProxyType(), r.error().Message());
    return -1;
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
  const tcp::endpoint ep(addr, r->port);
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = listenError("socket", errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.is_v6()) {
    const int v6only = r->dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    error = listenError("bind", errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 65535) != 0) {  // the kernel caps it at somaxconn
    error = listenError("listen", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void TCPProxy::StartProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (listener_) {
    core::Logf("proxy %s is started", String());
    return;
  }
  std::string error;
  const int fd = openListener(error);
  if (fd < 0) {
    if (error.find("Only one usage of each socket address") != std::string::npos) {
      core::Logf("监听IP端口[%s]已被占用,proxy[%s]启动失败", GetListentAddress(), String());
    } else {
      core::Logf("Cannot start proxy[%s]:%s", String(), error);
    }
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto l = std::make_shared<Listener>(Engine::Next());
  error_code ec;
  l->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    core::Logf("Cannot start proxy[%s]:%s", String(), ec.message());
    return;
  }
  boundPort_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listener_ = l;
  core::Logf("[proxy][start][%s]", String());
  liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
  auto self = shared_from_this();
  net::co_spawn(
      l->ctx,
      acceptLoop(l,
                 [self](int cfd, const sockaddr* peer, socklen_t peerLen) {
                   self->admit(cfd, peer, peerLen);
                 },
                 GetListentAddress(), GetProxyType()),
      net::detached);
}

void TCPProxy::StopProxy() {
  std::lock_guard lock(listenConnMutex_);
  struct LogStop {
    const std::string& text;
    ~LogStop() { core::Logf("[proxy][stop][%s]", text); }
  } logStop{String()};  // logged on every way out, before the mutex is released
  if (!listener_) return;
  std::shared_ptr<Listener> l = std::move(listener_);
  boundPort_ = 0;
  // A loop thread must not wait for the loops (it may be the one to run
  // what it waits for); there the stop completes asynchronously.
  const bool canWait = !Engine::InLoopThread();
  std::future<void> acceptEnded = l->done.get_future();
  net::post(l->ctx, [l] { l->close(); });
  if (canWait) acceptEnded.wait_for(kStopWait);

  std::unique_lock connLock(connMapMutex_);
  for (Conn* c = conns_; c != nullptr;) {
    Conn* next = c->next;
    c->prev = c->next = nullptr;
    c->inList = false;
    c->stopQueued = true;
    net::post(c->context(), [c] { c->stopFromProxy(); });
    c = next;
  }
  conns_ = nullptr;
  if (canWait) connsDrained_.wait_for(connLock, kStopWait, [this] { return liveConns_ == 0; });
}

void TCPProxy::admit(int fd, const sockaddr* peer, socklen_t peerLen) {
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
  net::io_context& ctx = Engine::Next();
  auto* c = new Conn(shared_from_this(), ctx, fd, peer->sa_family == AF_INET6);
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
  net::post(ctx, [c] { c->start(); });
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
