#include "base/udp_worker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string_view>


#include "base/address.h"
#include "base/globals.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace udp_worker_parts {

std::string_view formatHost(const sockaddr_storage& sa, char (&buf)[kHostTextMax]) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    if (!::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf)) return {};
    return buf;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      if (!::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], buf, sizeof buf)) return {};
      return buf;
    }
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf)) return {};
    size_t len = std::char_traits<char>::length(buf);
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      const std::string zone = ::if_indextoname(in6.sin6_scope_id, name)
                                   ? std::string(name)
                                   : std::to_string(in6.sin6_scope_id);
      if (len + 1 + zone.size() < sizeof buf) {
        buf[len++] = '%';
        zone.copy(buf + len, zone.size());
        len += zone.size();
        buf[len] = '\0';
      }
    }
    return {buf, len};
  }
  return {};
}

std::string clientText(const sockaddr_storage& sa, socklen_t len) {
  return AddressText(reinterpret_cast<const sockaddr*>(&sa), len);
}

std::string readErrorText(int fd, std::string_view why) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) localLen = 0;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) remoteLen = 0;
  return core::Sprintf("read udp %s->%s: %s", clientText(local, localLen),
                       clientText(remote, remoteLen), why);
}

}  // namespace udp_worker_parts

namespace {

namespace net = boost::asio;
using namespace udp_worker_parts;

// Full batches read from one socket per event or turn before the loop's
// other work gets a turn (the rest waits in a posted turn).
constexpr int kListenBatchesPerTurn = 4;

}  // namespace

void SetUDPSocketBuffers(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

// --- UDPWorker --------------------------------------------------------------

core::Result<std::shared_ptr<UDPWorker>> UDPWorker::Create(std::shared_ptr<UDPProxy> proxy,
                                                          int loop, int listenFd,
                                                          const UDPWorkerConfig& config) {
  return std::make_shared<UDPWorker>(Token{}, std::move(proxy), loop, listenFd, config);
}

UDPWorker::UDPWorker(Token, std::shared_ptr<UDPProxy> proxy, int loop, int listenFd,
                     const UDPWorkerConfig& config)
    : proxy_(std::move(proxy)),
      poller_(RelayPoller::Of(loop)),
      loop_(poller_.relayLoop()),
      listenFd_(listenFd),
      config_(config) {}

UDPWorker::~UDPWorker() {
  if (listenFd_ >= 0) ::close(listenFd_);
  for (auto& [key, m] : clients_) {
    if (m->fd >= 0) ::close(m->fd);
  }
  dropBatches();
}

core::Result<void> UDPWorker::Start() {
  // Joining the loop's set only here means a worker that was never started
  // can go on any thread: no event can name it. Datagrams that came before
  // are reported at once: joining a set reports what is ready.
  key_ = poller_.Attach(this);
  if (!poller_.AddDatagram(listenFd_, key_)) {
    const int err = errno;
    poller_.Detach(key_);
    return core::Error(err, core::Sprintf("epoll_ctl: %s", ErrnoText(err)));
  }
  started_ = true;
  // The reader and the idle sweep count as tasks while the worker is
  // started, whether or not the sweep has anything to do yet.
  liveRelayTasks.fetch_add(2, std::memory_order_relaxed);
  if (!config_.shortMode) {
    auto self = shared_from_this();
    RegisterUDPReclaimable(std::shared_ptr<UDPReclaimable>(self, static_cast<UDPReclaimable*>(this)));
  }
  return {};
}

void UDPWorker::Close() {
  if (closed_) return;
  closed_ = true;
  // Out of the picker's sight first; a claim made meanwhile is settled by
  // the closes below.
  if (started_ && !config_.shortMode) UnregisterUDPReclaimable(this);
  for (auto& [key, m] : clients_) closeMapping(*m);
  clients_.clear();
  hot_.clear();
  graveyard_.clear();  // loop jobs never run inside a batch or a turn
  for (auto& [id, p] : lookups_) {
    p->lookup->Cancel();
    for (auto& d : p->datagrams) pool::PutBuf(std::move(d));
  }
  lookups_.clear();
  pendingClients_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);  // the port is free from here on; out of the set
  listenFd_ = -1;
  if (sweepTimer_ != 0) loop_.Cancel(sweepTimer_);
  sweepTimer_ = 0;
  sweeping_ = false;
  if (started_) {
    poller_.Detach(key_);  // a turn still queued finds closed_
    liveRelayTasks.fetch_sub(2, std::memory_order_relaxed);
  }
  lookupFold_.Flush();
  cutFold_.Flush();
}

void UDPWorker::askBatchEnd() {
  if (batchEndAsked_) return;
  batchEndAsked_ = true;
  poller_.AfterBatch(key_);
}

void UDPWorker::OnEvent(int, uint32_t) {
  if (closed_) return;
  askBatchEnd();
  // A hot listening socket is read by the queued turn.
  if (!listenHot_) readListen();
}

void UDPWorker::onMappingEvent(Mapping& m, uint32_t ev) {
  if (closed_ || m.removed) return;
  askBatchEnd();
  if ((ev & (EPOLLOUT | EPOLLERR)) && m.held) {
    if (!sendHeld(m)) return;  // still full (or dropped)
  }
  // A hot socket is read by the queued turn, edge or not.
  if (m.hot || !(ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
  // By its entry in the table: readReplies may have to keep it in hot_.
  readReplies(clients_.find(m.key)->second);
}

void UDPWorker::OnBatchEnd() {
  batchEndAsked_ = false;
  if (closed_) return;
  flushReplies();
  graveyard_.clear();  // nothing of the batch names a removed mapping any more
  publishRank();
}

void UDPWorker::queueTurn() {
  if (turnQueued_) return;
  turnQueued_ = true;
  loop_.Post([self = shared_from_this()] { self->turn(); });
}

void UDPWorker::turn() {
  turnQueued_ = false;
  if (closed_) return;
  // Replies first, then the clients' datagrams.
  hotScratch_.swap(hot_);
  for (auto& m : hotScratch_) {
    m->hot = false;
    if (!m->removed) readReplies(m);
  }
  hotScratch_.clear();
  flushReplies();
  if (listenHot_) {
    listenHot_ = false;
    readListen();
  }
  graveyard_.clear();
  publishRank();
}

void UDPWorker::readListen() {
  for (int batch = 0; batch < kListenBatchesPerTurn; ++batch) {
    if (closed_ || !readClients()) return;
  }
  // More may be waiting, and no new edge would say so.
  listenHot_ = true;
  queueTurn();
}

bool UDPWorker::readClients() {
  if (in_.slots == 0) [[unlikely]] makeBatches();
  received_ = true;
  // MSG_TRUNC: a datagram longer than its slot reports its real length.
  const int n = ::recvmmsg(listenFd_, in_.msgs.data(), static_cast<unsigned>(in_.slots),
                           MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    const int err = errno;
    if (err == EINTR) return true;
    if (err == EAGAIN || err == EWOULDBLOCK || closed_ || err == EBADF) return false;
    core::Logf("proxy[%s]接收UDP数据出错:%s", proxy_->String(), ErrnoText(err));
    return false;
  }
  if (config_.shortMode) {
    forwardShort(n);
  } else {
    forwardBatch(n);
  }
  in_.reused(n);
  return n == in_.slots;  // maybe more waiting
}

void UDPWorker::dropCut(Mapping* m, int i) {
  proxy_->noteDropped(UDPDrop::kOversize);
  const sockaddr_storage& name = in_.names[i];
  const std::string line = core::Sprintf(
      "proxy[%s]收到[%s]长%d字节的UDP数据报,超过UDP包大小%d字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
      proxy_->String(), AddressText(reinterpret_cast<const sockaddr*>(&name), in_.msgs[i].msg_hdr.msg_namelen),
      static_cast<int64_t>(in_.msgs[i].msg_len), config_.packageSize);
  if (m == nullptr) {
    cutFold_.Log(line);
  } else if (!m->cutLogged) {
    m->cutLogged = true;
    core::LogLine(line);
  }
}

void UDPWorker::dropDatagrams(UDPDrop why, int64_t n) { proxy_->noteDropped(why, n); }

}  // namespace tarnwick::base
