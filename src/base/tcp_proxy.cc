#include "base/tcp_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "base/address.h"
#include "base/descriptors.h"
#include "base/engine.h"
#include "base/globals.h"
#include "base/listen_group.h"
#include "base/loop_jobs.h"
#include "base/proxy_header_reader.h"
#include "base/relay_poller.h"
#include "base/sockmap.h"
#include "base/tcp_conn.h"
#include "base/udp_reclaim.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

// Accepts taken per readiness before the loop serves other work.
constexpr int kAcceptBatch = 32;
// Pause after the process ran out of descriptors or memory while accepting:
// the queued connection stays queued, and retrying at once would spin.
constexpr auto kAcceptExhaustedPause = std::chrono::milliseconds(50);

// Spreads the groups of successive proxies over the loops.
std::atomic<unsigned> nextFirstLoop{0};

}  // namespace

// One listening socket of the proxy's group and its accept loop's state,
// used only on loop `loop`'s thread (where the connections it accepts are
// relayed too), but for the socket's hand-over. The socket waits in the
// loop's set level-triggered: a batch that leaves connections queued is
// reported again by the next wait, after the loop's other work.
struct TCPProxy::Listener {
  Listener(int l, int f) : loop(l), fd(f) {}
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  void start();
  void onReady();
  void close() {
    if (fd < 0) return;
    watch.reset();
    if (pause != 0) Engine::Loop(loop).Cancel(pause);
    pause = 0;
    ::close(fd);
    fd = -1;
    admit = nullptr;
    logError = nullptr;
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
  }

  const int loop;
  int fd;  // -1 once closed
  std::unique_ptr<PollWatch> watch;
  uint64_t pause = 0;  // the timer of a pause after running out of descriptors
  std::function<void(int, const sockaddr*, socklen_t)> admit;
  std::function<void(const std::string&)> logError;
  std::string listenAddress;
  std::string network;
};

void TCPProxy::Listener::start() {
  if (fd < 0) return;  // closed before its start came round
  watch = std::make_unique<PollWatch>(loop, fd, EPOLLIN, [this](uint32_t) { onReady(); });
  if (watch->ok()) return;
  const int err = errno;
  watch.reset();
  logError(core::Sprintf(" Cannot accept connection due to error %s",
                         core::Sprintf("accept %s %s: epoll_ctl: %s", network, listenAddress,
                                       ErrnoText(err))));
  // Tried again after a pause, as when the descriptors ran out.
  pause = Engine::Loop(loop).RunAfter(kAcceptExhaustedPause, [this] {
    pause = 0;
    start();
  });
}

void TCPProxy::Listener::onReady() {
  bool exhausted = false;
  for (int taken = 0; taken < kAcceptBatch && fd >= 0; ++taken) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    const int cfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = 0;
    if (cfd >= 0) {
      if (!InDescriptorReserve(cfd)) {
        admit(cfd, reinterpret_cast<const sockaddr*>(&peer), len);
        continue;
      }
      // The last descriptors are the admin server's: the client is turned
      // away as if the process had none left.
      ::close(cfd);
      err = EMFILE;
    } else {
      err = errno;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED) continue;  // the next one may be fine
    logError(core::Sprintf(" Cannot accept connection due to error %s",
                           core::Sprintf("accept %s %s: accept4: %s", network, listenAddress,
                                         ErrnoText(err))));
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      exhausted = true;
      break;
    }
  }
  if (!exhausted || fd < 0) return;
  // The queued connection stays queued and keeps the socket readable: out
  // of the set for the pause, or the loop would spin on it.
  watch.reset();
  pause = Engine::Loop(loop).RunAfter(kAcceptExhaustedPause, [this] {
    pause = 0;
    start();
  });
}

TCPProxy::TCPProxy(std::string proxyType, std::string listenIP, std::string targetIP,
                   TargetList balanceTargetAddressList, int listenPort, int targetPort,
                   std::string safeMode)
    : TCPUDPProxyCommonConf(std::move(proxyType), std::move(listenIP), std::move(targetIP),
                            std::move(balanceTargetAddressList), listenPort, targetPort,
                            std::move(safeMode)) {
  // Targets dial either family whatever the listening network.
  if (HasBalanceList()) {
    for (const auto& entry : *GetBalanceTargetAddressList()) {
      balanceTargets_.push_back(ParseRelayTarget("tcp", entry));
    }
  } else {
    target_ = ParseRelayTarget("tcp", JoinHostPort(GetTargetIP(), GetTargetPort()));
  }
}

TCPProxy::~TCPProxy() = default;

int64_t TCPProxy::GetTrafficIn() const { return FastTrafficRead(this, 0, TrafficIn); }

int64_t TCPProxy::GetTrafficOut() const { return FastTrafficRead(this, 1, TrafficOut); }

std::string TCPProxy::GetStatus() const {
  core::MutexLock lock(listenConnMutex_);
  return listeners_.empty() ? "stopped" : "listening";
}

int TCPProxy::ListeningPort() const {
  core::MutexLock lock(listenConnMutex_);
  return boundPort_;
}

int TCPProxy::ListenSocketCount() const {
  core::MutexLock lock(listenConnMutex_);
  return static_cast<int>(listeners_.size());
}

void TCPProxy::StartProxy() {
  core::MutexLock lock(listenConnMutex_);
  if (!listeners_.empty()) {
    core::Logf("proxy %s is started", String());
    return;
  }
  auto resolved = ResolveAddress(GetProxyType(), GetListentAddress(), true);
  if (!resolved.ok()) {
    NoteStartFailure(core::Error(resolved.error().Code(),
                                 core::Sprintf("listen %s: %s", GetProxyType(), resolved.error().Message())));
    return;
  }
  const int loops = Engine::ThreadCount();
  const int groupSize = ListenGroupSize(loops);
  // Accepted sockets inherit the stream options from their listener. The
  // first socket alone until the first connection (growGroup).
  auto group = OpenListenGroup(GetProxyType(), GetListentAddress(), *resolved, 1, SOCK_STREAM,
                               SetStreamOptions, groupSize > 1);
  if (!group.ok()) {
    NoteStartFailure(group.error());
    return;
  }
  // Proxies start their groups on different loops when there are more
  // loops than sockets per group.
  const unsigned first = nextFirstLoop.fetch_add(static_cast<unsigned>(groupSize));
  auto l = listenOn(group->fds[0], static_cast<int>(first % static_cast<unsigned>(loops)));
  NoteStartedWithDescriptors();
  listeners_ = {l};
  boundPort_ = group->port;
  groupSize_ = groupSize;
  firstLoop_ = first;
  resolved_ = *resolved;
  growPending_.store(groupSize > 1, std::memory_order_relaxed);
  SetLastStartError("");
  accepting_.store(true, std::memory_order_relaxed);
  core::Logf("[proxy][start][%s]", String());
  BeginHealthChecks(balanceTargets_, false);
  startAccepting(l);
}

std::shared_ptr<TCPProxy::Listener> TCPProxy::listenOn(int fd, int loop) {
  return std::make_shared<Listener>(loop, fd);
}

void TCPProxy::startAccepting(const std::shared_ptr<Listener>& l) {
  liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
  const int loop = l->loop;
  l->admit = [self = shared_from_this(), loop](int cfd, const sockaddr* peer, socklen_t peerLen) {
    self->admit(cfd, peer, peerLen, loop);
  };
  l->logError = [self = shared_from_this()](const std::string& line) { self->acceptFold_.Log(line); };
  l->listenAddress = GetListentAddress();
  l->network = GetProxyType();
  Engine::Loop(loop).Post([l] { l->start(); });
}

void TCPProxy::growGroup() {
  if (!listenConnMutex_.try_lock()) return;
  growGroupLocked();
  listenConnMutex_.unlock();
}

void TCPProxy::growGroupLocked() {
  // Stopped (and maybe started again) since: the new start decides.
  if (!growPending_.exchange(false, std::memory_order_relaxed) || listeners_.size() != 1) return;
  const ResolvedAddress at = std::exchange(resolved_, {});  // needed no more
  auto fds = JoinListenGroup(GetProxyType(), GetListentAddress(), at, boundPort_, groupSize_ - 1,
                             SetStreamOptions);
  if (!fds.ok()) return;  // the first socket goes on alone
  const int loops = Engine::ThreadCount();
  std::vector<std::shared_ptr<Listener>> made;
  for (size_t i = 0; i < fds->size(); ++i) {
    made.push_back(
        listenOn((*fds)[i], static_cast<int>((firstLoop_ + 1 + i) % static_cast<unsigned>(loops))));
  }
  for (auto& l : made) {
    listeners_.push_back(l);
    startAccepting(l);
  }
}

void TCPProxy::StopProxy() {
  core::MutexLock lock(listenConnMutex_);
  struct LogStop {
    const std::string& text;
    ~LogStop() { core::Logf("[proxy][stop][%s]", text); }
  } logStop{String()};  // logged on every way out, before the mutex is released
  if (listeners_.empty()) return;
  EndHealthChecks();
  accepting_.store(false, std::memory_order_relaxed);
  std::vector<std::shared_ptr<Listener>> ls = std::move(listeners_);
  listeners_.clear();
  growPending_.store(false, std::memory_order_relaxed);
  resolved_ = {};
  boundPort_ = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // The listeners close on their loops, so the port is free on return.
  std::vector<LoopJob> jobs;
  for (const auto& l : ls) jobs.push_back({&Engine::Loop(l->loop), [l] { l->close(); }});
  RunOnLoops(std::move(jobs), deadline);
  acceptFold_.Flush();
  limitFold_.Flush();
  if (proxyProtocol_) proxyProtocol_->refusedFold.Flush();

  core::MutexLock connLock(connMapMutex_);
  for (ConnLink* c = conns_; c != nullptr;) {
    ConnLink* next = c->next;
    c->prev = c->next = nullptr;
    c->inList = false;
    c->stopQueued = true;
    TCPConnLoop(c).Post([c] { StopTCPConn(c); });
    c = next;
  }
  conns_ = nullptr;
  // A loop thread must not wait for the loops (it may be the one to run
  // what it waits for); there the stop completes asynchronously.
  if (!Engine::InLoopThread()) {
    while (liveConns_ != 0 &&
           connsDrained_.wait_until(connMapMutex_, deadline) != std::cv_status::timeout) {
    }
  }
}

// On the accepting loop's thread; the connection is relayed there too.
void TCPProxy::admit(int fd, const sockaddr* peer, socklen_t peerLen, int loop) {
  if (RefuseForQuota()) {  // logged once per period where the quota is kept
    ::close(fd);
    return;
  }
  if (growPending_.load(std::memory_order_relaxed)) [[unlikely]] growGroup();
  // Only a trusted front's stream starts with a header; anyone else's is
  // relayed as it comes.
  if (proxyProtocol_ && !proxyProtocol_->trusted.empty() &&
      proxyProtocol_->trusted.Contains(peer, peerLen)) {
    readProxyHeader(fd, AddressText(peer, peerLen), loop);
    return;
  }
  admitClient(fd, AddressText(peer, peerLen), loop, nullptr, peer, peerLen);
}

void TCPProxy::admitClient(int fd, const std::string& remote, int loop,
                           std::unique_ptr<ClientPreface> preface, const sockaddr* peer,
                           socklen_t peerLen) {
  if (!SafeCheck(remote)) {
    core::Logf("[%s]新连接 [%s]安全检查未通过", GetKey(), remote);
    Figures().NoteRefused(Refusal::kList);
    ::close(fd);
    return;
  }
  // At the global limit the connection takes the place of the process's
  // longest-idle UDP client mapping, if there is one.
  if (GetCurrentConnections() >= GetMaxConnections() || !AcquireGlobalConnections(1)) {
    // A flood against a limit: both lines once per interval, then a count.
    const std::string limitLine = core::Sprintf("[%s]超出最大连接数限制,不再接受新连接", GetKey());
    if (limitFold_.Pass(limitLine)) {
      PrintConnectionsInfo();
      core::LogLine(limitLine);
    }
    Figures().NoteRefused(Refusal::kLimit);
    ::close(fd);
    return;
  }
  ConnLink* c = NewTCPConn(shared_from_this(), loop, fd, peer, peerLen, std::move(preface));
  {
    core::MutexLock lock(connMapMutex_);
    c->next = conns_;
    if (conns_ != nullptr) conns_->prev = c;
    conns_ = c;
    c->inList = true;
    ++liveConns_;
  }
  AddProxyConnections(1);  // the global count is taken already
  liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
  StartTCPConn(c);
}

void TCPProxy::SetProxyProtocol(std::unique_ptr<TCPProxyProtocol> pp) {
  proxyProtocol_ = std::move(pp);
}

void TCPProxy::readProxyHeader(int fd, const std::string& front, int loop) {
  auto self = shared_from_this();
  ReadProxyHeader(
      loop, fd, kProxyHeaderTimeout,
      [self, front, loop](int cfd, core::Result<ClientPreface> got) {
        if (!got.ok()) {
          self->proxyProtocol_->refusedFold.Log(core::Sprintf(
              "[%s]来自可信来源[%s]的PROXY协议头有误,连接已关闭:%s", self->GetKey(), front,
              got.error().Message()));
          return;
        }
        if (!self->accepting_.load(std::memory_order_relaxed)) {
          ::close(cfd);
          return;
        }
        // A front's own connection (no client named) is admitted as itself.
        const std::string remote =
            got->source ? ProxyEndpointText(*got->source) : front;
        // The admin's view shows the TCP peer: the front, as accepted.
        sockaddr_storage front{};
        socklen_t frontLen = sizeof front;
        if (::getpeername(cfd, reinterpret_cast<sockaddr*>(&front), &frontLen) != 0) frontLen = 0;
        self->admitClient(cfd, remote, loop, std::make_unique<ClientPreface>(std::move(*got)),
                          reinterpret_cast<const sockaddr*>(&front), frontLen);
      });
}

bool TCPProxy::unlink(ConnLink* c) {
  core::MutexLock lock(connMapMutex_);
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

}  // namespace tarnwick::base
