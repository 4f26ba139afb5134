#include "base/udp_worker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/address.h"
#include "base/globals.h"
#include "base/udp_proxy.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// A worker takes at most this many datagrams per receive call and holds at
// most one such batch from clients, plus one of replies, at any time: the
// bound on datagrams in flight per listening socket.
constexpr int kMaxBatch = 64;
// Batch arenas stay near this size for large package sizes.
constexpr size_t kBatchBytes = 256 * 1024;
// Busy rounds in a row before the relay loop lets the loop's other work run.
constexpr int kRoundsBeforeYield = 16;
// Socket events taken per epoll round.
constexpr int kMaxEvents = 128;
// Full reply batches taken from one target socket per round.
constexpr int kReplyBatchesPerRound = 4;
// UDP GSO limits: segments per message and bytes per message.
constexpr int kMaxSegments = 64;
constexpr int64_t kMaxGroupBytes = 65000;
// A send that finds the socket's buffer full waits this long, this often,
// before the datagrams are given up.
constexpr auto kSendRetryPause = std::chrono::milliseconds(1);
constexpr int kSendRetries = 1000;
// Short mode: the only answer must come within this time.
constexpr auto kShortReadDeadline = std::chrono::nanoseconds(30000000);

int batchSlots(int packageSize) {
  const size_t n = kBatchBytes / static_cast<size_t>(packageSize);
  return static_cast<int>(std::clamp<size_t>(n, 1, kMaxBatch));
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The errors with which the kernel turns down a UDP GSO message (no
// checksum offload on the route, segment larger than the path MTU, ...).
bool gsoRefused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

// Live coroutine of the relay, for the status page.
struct TaskCount {
  TaskCount() { liveRelayTasks.fetch_add(1, std::memory_order_relaxed); }
  ~TaskCount() { liveRelayTasks.fetch_sub(1, std::memory_order_relaxed); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

// One count on a proxy, given back on every way out of a coroutine.
struct HeldCount {
  explicit HeldCount(UDPProxy& p) : proxy(p) {}
  ~HeldCount() { proxy.AddCurrentConnections(-1); }
  HeldCount(const HeldCount&) = delete;
  HeldCount& operator=(const HeldCount&) = delete;
  UDPProxy& proxy;
};

constexpr size_t kHostTextMax = INET6_ADDRSTRLEN + IF_NAMESIZE + 2;

// The host part of a client's address text, as the admission hook takes it
// (no brackets; an IPv4 client of a dual-stack socket as plain IPv4).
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

// A read error as the socket layer words it: "read udp local->remote: why".
std::string readErrorText(int fd, std::string_view why) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) localLen = 0;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) remoteLen = 0;
  return core::Sprintf("read udp %s->%s: %s", clientText(local, localLen),
                       clientText(remote, remoteLen), why);
}

}  // namespace

void SetUDPSocketBuffers(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

UDPClientKey UDPClientKey::Of(const sockaddr_storage& sa) {
  UDPClientKey k;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    k.lo = in.sin_addr.s_addr;
    k.portFamily = ntohs(in.sin_port) | (static_cast<uint32_t>(AF_INET) << 16);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(&k.hi, &in6.sin6_addr.s6_addr[0], 8);
    std::memcpy(&k.lo, &in6.sin6_addr.s6_addr[8], 8);
    k.portFamily = ntohs(in6.sin6_port) | (static_cast<uint32_t>(AF_INET6) << 16);
    k.scope = in6.sin6_scope_id;
  }
  return k;
}

// --- UDPSendList ------------------------------------------------------------

void UDPSendList::init(int maxDatagrams) {
  msgs_.assign(maxDatagrams, mmsghdr{});
  iov_.assign(maxDatagrams, iovec{});
  control_.assign(maxDatagrams, Control{});
  owner_.assign(maxDatagrams, nullptr);
  bytes_.assign(maxDatagrams, 0);
  segment_.assign(maxDatagrams, 0);
  open_.assign(maxDatagrams, false);
  clear();
}

void UDPSendList::add(const void* owner, const sockaddr* dest, socklen_t destLen, uint8_t* data,
                      size_t len, bool gso) {
  if (gso && len > 0 && messages_ > 0) {
    const int i = messages_ - 1;
    msghdr& h = msgs_[i].msg_hdr;
    if (owner_[i] == owner && open_[i] && static_cast<int>(h.msg_iovlen) < kMaxSegments &&
        bytes_[i] + static_cast<int64_t>(len) <= kMaxGroupBytes && len <= segment_[i]) {
      // The message's iovecs are the last ones in iov_, so it grows in place.
      iov_[iovs_++] = iovec{data, len};
      ++h.msg_iovlen;
      bytes_[i] += static_cast<int64_t>(len);
      if (len < segment_[i]) open_[i] = false;  // a shorter datagram ends a group
      if (h.msg_iovlen == 2) {
        h.msg_control = control_[i].data;
        h.msg_controllen = sizeof control_[i].data;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = segment_[i];
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      return;
    }
  }
  const int i = messages_++;
  iov_[iovs_] = iovec{data, len};
  mmsghdr& m = msgs_[i];
  m = mmsghdr{};
  m.msg_hdr.msg_name = const_cast<sockaddr*>(dest);
  m.msg_hdr.msg_namelen = dest ? destLen : 0;
  m.msg_hdr.msg_iov = &iov_[iovs_];
  m.msg_hdr.msg_iovlen = 1;
  ++iovs_;
  owner_[i] = owner;
  bytes_[i] = static_cast<int64_t>(len);
  segment_[i] = static_cast<uint16_t>(len);
  open_[i] = gso && len > 0;
}

// --- Batch ------------------------------------------------------------------

void UDPWorker::Batch::init(int n, int size, bool withNames) {
  slots = n;
  slotSize = size;
  arena = pool::GetBuf(static_cast<size_t>(n) * static_cast<size_t>(size));
  msgs.assign(n, mmsghdr{});
  iov.assign(n, iovec{});
  names.assign(withNames ? n : 0, sockaddr_storage{});
  for (int i = 0; i < n; ++i) {
    iov[i] = iovec{slot(i), static_cast<size_t>(slotSize)};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_name = withNames ? &names[i] : nullptr;
    h.msg_namelen = withNames ? sizeof(sockaddr_storage) : 0;
  }
}

void UDPWorker::Batch::reused(int n) {
  // The kernel writes only lengths and flags, and the name length when
  // there are names; the vectors themselves stay as init made them.
  if (names.empty()) return;
  for (int i = 0; i < n; ++i) msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
}

// --- UDPWorker --------------------------------------------------------------

UDPWorker::UDPWorker(std::shared_ptr<UDPProxy> proxy, net::io_context& loop, udp::socket listen,
                     const UDPWorkerConfig& config)
    : proxy_(std::move(proxy)),
      loop_(loop),
      epollWatch_(loop),
      wake_(loop),
      config_(config),
      sweepTimer_(loop) {
  boost::system::error_code ec;
  listenFd_ = listen.release(ec);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;  // the listening socket
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  const int slots = batchSlots(config_.packageSize);
  in_.init(slots, config_.packageSize, true);
  reply_.init(slots, config_.packageSize, false);
  runList_.init(slots);
  replyList_.init(slots);
  next_.assign(slots, -1);
  groups_.reserve(slots);
}

UDPWorker::~UDPWorker() {
  if (watched_ && epollFd_ >= 0) ::close(epollFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  for (auto& [key, m] : clients_) {
    if (m->fd >= 0) ::close(m->fd);
  }
  pool::PutBuf(std::move(in_.arena));
  pool::PutBuf(std::move(reply_.arena));
}

void UDPWorker::Start() {
  // In the loop's own set a wake-up costs no re-arming; Asio's reactor is
  // the way for a context that is not one of the loops. Joining the set
  // only here means a worker that was never started can go on any thread:
  // no wake-up can name it.
  watched_ = Engine::AddWatch(loop_, epollFd_, this);
  if (!watched_) {
    boost::system::error_code ec;
    epollWatch_.assign(epollFd_, ec);
  }
  auto self = shared_from_this();
  net::co_spawn(loop_, relayLoop(self), net::detached);
  net::co_spawn(loop_, sweepLoop(self), net::detached);
}

void UDPWorker::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [key, m] : clients_) {
    closeMapping(*m);
    graveyard_.push_back(std::move(m));
  }
  clients_.clear();
  hot_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);  // the port is free from here on
  listenFd_ = -1;
  sweepTimer_.cancel();
  if (watched_) {
    ::close(epollFd_);  // leaves the loop's set
    wake_.cancel();     // ends the relay loop's wait
  } else {
    boost::system::error_code ec;
    epollWatch_.close(ec);  // ends the relay loop's wait
  }
  epollFd_ = -1;
}

void UDPWorker::Ready() {
  if (idle_) wake_.cancel();
}

void UDPWorker::closeMapping(Mapping& m) {
  if (m.removed) return;
  m.removed = true;
  ::close(m.fd);  // also takes it out of the epoll set
  m.fd = -1;
  // The mapping and its reply reader both end here.
  proxy_->AddCurrentConnections(-1);
  proxy_->AddCurrentConnections(-1);
  liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
}

void UDPWorker::removeMapping(Mapping& m) {
  if (m.removed) return;
  closeMapping(m);
  auto it = clients_.find(m.key);
  if (it != clients_.end()) {
    graveyard_.push_back(std::move(it->second));
    clients_.erase(it);
  }
}

std::shared_ptr<UDPWorker::Mapping> UDPWorker::openMapping(const udp::endpoint& ep,
                                                           const sockaddr_storage& client,
                                                           socklen_t clientLen,
                                                           const UDPClientKey& key,
                                                           std::string_view host) {
  const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  SetUDPSocketBuffers(fd, kUDPSocketBufferBytes);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto m = std::make_shared<Mapping>();
  m->fd = fd;
  m->client = client;
  m->clientLen = clientLen;
  m->key = key;
  m->host.assign(host);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = m.get();
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return nullptr;
  }
  proxy_->AddCurrentConnections(1);  // the mapping, until it is removed
  clients_.emplace(key, m);
  // Its reply reader: the socket's place in the epoll set, until removal.
  proxy_->AddCurrentConnections(1);
  liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
  return m;
}

net::awaitable<void> UDPWorker::relayLoop(std::shared_ptr<UDPWorker> self) {
  TaskCount task;
  std::array<epoll_event, kMaxEvents> events;
  std::vector<std::shared_ptr<Mapping>> hot;
  int rounds = 0;
  for (;;) {
    if (closed_) co_return;
    const int n = ::epoll_wait(epollFd_, events.data(), kMaxEvents, 0);
    if (n <= 0 && !listenHot_ && hot_.empty()) {
      graveyard_.clear();
      rounds = 0;
      // Nothing ready: sleep until a socket of the set is. The wait re-arms
      // the readiness edge, so nothing that arrived meanwhile is missed.
      idle_ = true;
      if (watched_) {
        // Level-triggered in the loop's set: whatever is ready now reports
        // at the loop's next wake-up.
        wake_.expires_at(net::steady_timer::time_point::max());
        (void)co_await wake_.async_wait(kUseTuple);
      } else {
        (void)co_await epollWatch_.async_wait(net::posix::stream_descriptor::wait_read, kUseTuple);
      }
      idle_ = false;
      continue;
    }

    // Replies first, then the clients' datagrams.
    bool listenReady = listenHot_;
    hot.swap(hot_);
    for (int i = 0; i < n; ++i) {
      auto* m = static_cast<Mapping*>(events[i].data.ptr);
      if (m == nullptr) {
        listenReady = true;
      } else if (!m->removed && !m->hot) {
        // Found by key: readReplies may need to keep it in hot_.
        readReplies(clients_.find(m->key)->second);
      }
    }
    for (auto& m : hot) {
      m->hot = false;
      if (!m->removed) readReplies(m);
    }
    hot.clear();
    flushReplies();

    if (listenReady) {
      listenHot_ = false;
      co_await readClients();
      if (closed_) co_return;
    }
    graveyard_.clear();  // nothing of this round names a removed mapping any more
    if (++rounds >= kRoundsBeforeYield) {
      rounds = 0;
      co_await net::post(loop_, net::use_awaitable);
    }
  }
}

net::awaitable<bool> UDPWorker::readClients() {
  const int n = ::recvmmsg(listenFd_, in_.msgs.data(), static_cast<unsigned>(in_.slots),
                           MSG_DONTWAIT, nullptr);
  // The batch is done with before the next receive (forwardBatch holds no
  // datagram past its return).
  struct Reuse {
    Batch& b;
    int n;
    ~Reuse() { b.reused(n); }
  } reuse{in_, n > 0 ? n : 0};
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) co_return false;
    if (err == EINTR) {
      listenHot_ = true;
      co_return false;
    }
    if (closed_ || err == EBADF) co_return false;
    const std::string why = ErrnoText(err);
    if (why.find("smaller than the datagram") != std::string::npos) {
      core::Logf("proxy[%s]的UDP包大小小于收到的数据报,请用命令行参数 ups 调大UDP包大小",
                 proxy_->String());
    } else {
      core::Logf("proxy[%s]接收UDP数据出错:%s", proxy_->String(), why);
    }
    co_return false;
  }
  if (n == in_.slots) listenHot_ = true;  // maybe more waiting
  if (config_.shortMode) {
    co_await forwardShort(n);
  } else {
    co_await forwardBatch(n);
  }
  co_return true;
}

net::awaitable<void> UDPWorker::forwardBatch(int n) {
  const int64_t now = steadyNanos();
  const std::string& safeMode = proxy_->GetSafeMode();
  // First the admission and the mapping of every datagram, then one send
  // per client: its datagrams in the order they came (next_ links them).
  ++batchStamp_;
  groups_.clear();
  for (int i = 0; i < n; ++i) {
    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    const UDPClientKey key = UDPClientKey::Of(name);
    Mapping* m = nullptr;
    const std::shared_ptr<Mapping>* entry = nullptr;  // valid until the next table change
    if (auto it = clients_.find(key); it != clients_.end()) {
      entry = &it->second;
      m = entry->get();
    }

    // Every datagram asks the hook, not only a client's first.
    char hostBuf[kHostTextMax];
    const std::string_view host = m ? std::string_view(m->host) : formatHost(name, hostBuf);
    if (!RunSafeCheck(safeMode, host)) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      continue;
    }

    std::shared_ptr<Mapping> fresh;
    if (m == nullptr) {
      udp::endpoint ep;
      const bool resolved = co_await nextTarget(ep);
      if (closed_) co_return;
      if (!resolved) continue;
      fresh = openMapping(ep, name, nameLen, key, host);
      if (!fresh) continue;  // no socket: dropped without a word
      m = fresh.get();
    }
    m->lastTime = now;
    next_[i] = -1;
    if (m->groupStamp == batchStamp_) {
      Group& g = groups_[m->group];
      next_[g.last] = i;
      g.last = i;
    } else {
      m->groupStamp = batchStamp_;
      m->group = static_cast<int>(groups_.size());
      groups_.push_back(Group{fresh ? std::move(fresh) : *entry, i, i});
    }
  }
  for (size_t g = 0; g < groups_.size(); ++g) {
    Mapping& m = *groups_[g].mapping;
    for (int i = groups_[g].first; i >= 0; i = next_[i]) {
      runList_.add(&m, nullptr, 0, in_.slot(i), in_.length(i), m.gsoOut);
    }
    co_await flushRun(groups_[g].mapping);
    if (closed_) co_return;
  }
  groups_.clear();
}

net::awaitable<void> UDPWorker::flushRun(std::shared_ptr<Mapping> m) {
  int64_t bytes = 0;
  for (int i = 0; i < runList_.size(); ++i) bytes += runList_.bytes(i);
  proxy_->ReceiveDataCallback(bytes);  // counted before the send, sent or not
  int from = 0;
  int retries = 0;
  while (from < runList_.size() && !m->removed) {
    const int k = ::sendmmsg(m->fd, runList_.at(from), static_cast<unsigned>(runList_.size() - from),
                             MSG_DONTWAIT);
    if (k > 0) {
      from += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket's buffer is full: wait for it, as a blocking send would.
      if (++retries > kSendRetries) break;
      net::steady_timer pause(loop_, kSendRetryPause);
      (void)co_await pause.async_wait(kUseTuple);
      if (closed_) break;
      continue;
    }
    if (runList_.grouped(from) && gsoRefused(err)) {
      m->gsoOut = false;
      int err2 = 0;
      sendUngrouped(m->fd, runList_, from, err2);
      if (err2 == 0 || err2 == EAGAIN || err2 == EWOULDBLOCK) {
        ++from;
        continue;
      }
    }
    // The client's target socket is broken (e.g. the target refused an
    // earlier datagram). Drop the mapping so that the client's next datagram
    // opens a fresh socket instead of failing until the sweep.
    removeMapping(*m);
    break;
  }
  runList_.clear();
}

int64_t UDPWorker::sendUngrouped(int fd, UDPSendList& list, int i, int& err) {
  const msghdr& group = list.at(i)->msg_hdr;
  int64_t bytes = 0;
  err = 0;
  for (size_t j = 0; j < group.msg_iovlen; ++j) {
    msghdr h{};
    h.msg_name = group.msg_name;
    h.msg_namelen = group.msg_namelen;
    h.msg_iov = &group.msg_iov[j];
    h.msg_iovlen = 1;
    if (::sendmsg(fd, &h, MSG_DONTWAIT) < 0) {
      err = errno;
      return bytes;
    }
    bytes += static_cast<int64_t>(group.msg_iov[j].iov_len);
  }
  return bytes;
}

void UDPWorker::readReplies(const std::shared_ptr<Mapping>& mp) {
  Mapping& m = *mp;
  for (int batch = 0; batch < kReplyBatchesPerRound; ++batch) {
    if (replies_ == reply_.slots) flushReplies();
    const int room = reply_.slots - replies_;
    const int n = ::recvmmsg(m.fd, &reply_.msgs[replies_], static_cast<unsigned>(room),
                             MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR) continue;
      // E.g. the target refused (ICMP): this socket is done. The mapping goes
      // with it, so the client's next datagram starts afresh rather than
      // being forwarded on a socket whose replies nobody reads.
      core::Logf("读取UDP目标数据出错:%s", readErrorText(m.fd, ErrnoText(err)));
      removeMapping(m);
      return;
    }
    m.lastTime = steadyNanos();
    for (int j = replies_; j < replies_ + n; ++j) {
      replyList_.add(&m, reinterpret_cast<const sockaddr*>(&m.client), m.clientLen, reply_.slot(j),
                     reply_.length(j), m.gsoBack);
    }
    replies_ += n;
    if (n < room) return;  // drained
  }
  // More waiting: come back next round without a new readiness edge.
  m.hot = true;
  hot_.push_back(mp);
}

void UDPWorker::flushReplies() {
  int from = 0;
  int64_t bytes = 0;
  while (from < replyList_.size()) {
    const int k = ::sendmmsg(listenFd_, replyList_.at(from),
                             static_cast<unsigned>(replyList_.size() - from), MSG_DONTWAIT);
    if (k > 0) {
      for (int j = from; j < from + k; ++j) bytes += replyList_.bytes(j);
      from += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // A full send buffer drops the rest, as a full reply queue would.
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (replyList_.grouped(from) && gsoRefused(err)) {
      auto* m = const_cast<Mapping*>(static_cast<const Mapping*>(replyList_.owner(from)));
      m->gsoBack = false;
      int err2 = 0;
      bytes += sendUngrouped(listenFd_, replyList_, from, err2);
      if (err2 != 0 && err2 != EAGAIN && err2 != EWOULDBLOCK) {
        core::Logf("UDP回复客户端数据出错:%s", ErrnoText(err2));
      }
      ++from;
      continue;
    }
    core::Logf("UDP回复客户端数据出错:%s", ErrnoText(err));
    ++from;  // that reply is lost; go on with the next
  }
  if (bytes > 0) proxy_->SendDataCallback(bytes);
  replyList_.clear();
  replies_ = 0;
}

net::awaitable<void> UDPWorker::forwardShort(int n) {
  const std::string& safeMode = proxy_->GetSafeMode();
  for (int i = 0; i < n; ++i) {
    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    const size_t len = in_.length(i);
    char hostBuf[kHostTextMax];
    if (!RunSafeCheck(safeMode, formatHost(name, hostBuf))) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      continue;
    }
    udp::endpoint ep;
    const bool resolved = co_await nextTarget(ep);
    if (closed_) co_return;
    if (!resolved) continue;
    udp::socket target(loop_);
    boost::system::error_code ec;
    target.open(ep.protocol(), ec);
    if (ec) continue;
    SetUDPSocketBuffers(target.native_handle(), kUDPSocketBufferBytes);
    target.connect(ep, ec);
    if (ec) continue;
    proxy_->ReceiveDataCallback(static_cast<int64_t>(len));
    if (::send(target.native_handle(), in_.slot(i), len, MSG_DONTWAIT) < 0) {
      continue;  // lost; `target` closes as it leaves scope
    }
    proxy_->AddCurrentConnections(1);  // while its reply reader waits
    net::co_spawn(loop_, shortReply(shared_from_this(), std::move(target), name, nameLen),
                  net::detached);
  }
}

net::awaitable<void> UDPWorker::shortReply(std::shared_ptr<UDPWorker> self, udp::socket target,
                                           sockaddr_storage client, socklen_t clientLen) {
  using namespace net::experimental::awaitable_operators;
  TaskCount task;
  HeldCount held(*proxy_);  // taken by the forwarder
  net::steady_timer deadline(loop_);
  deadline.expires_after(kShortReadDeadline);
  for (;;) {
    auto r = co_await (target.async_wait(udp::socket::wait_read, kUseTuple) ||
                       deadline.async_wait(kUseTuple));
    if (r.index() == 1) {
      core::Logf("读取UDP目标数据出错:%s", readErrorText(target.native_handle(), "i/o timeout"));
      co_return;
    }
    const auto [ec] = std::get<0>(r);
    if (ec) {
      if (ec != net::error::operation_aborted && ec != net::error::bad_descriptor) {
        core::Logf("读取UDP目标数据出错:%s",
                   readErrorText(target.native_handle(), ErrnoText(ec.value())));
      }
      co_return;
    }
    // The reply batch is free between the relay loop's rounds (a short-mode
    // worker has no mappings, so it never holds replies); it is used here
    // between two suspensions only.
    uint8_t* buf = reply_.slot(0);
    const ssize_t got = ::recv(target.native_handle(), buf,
                               static_cast<size_t>(reply_.slotSize), MSG_DONTWAIT);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;  // nothing after all
      core::Logf("读取UDP目标数据出错:%s", readErrorText(target.native_handle(), ErrnoText(err)));
      co_return;
    }
    const ssize_t k = ::sendto(listenFd_, buf, static_cast<size_t>(got), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&client), clientLen);
    if (k < 0) {
      core::Logf("UDP回复客户端数据出错:%s", ErrnoText(errno));
    } else {
      proxy_->SendDataCallback(static_cast<int64_t>(got));
    }
    co_return;  // at most one answer per datagram
  }
}

net::awaitable<bool> UDPWorker::nextTarget(udp::endpoint& out) {
  std::string text;
  const UDPProxy::Target& t = proxy_->nextTarget(text);
  if (t.endpoint) {
    out = *t.endpoint;
    co_return true;
  }
  std::string error = t.error;
  if (error.empty()) {
    // A host name: the resolver runs off the loop.
    std::string host, port;
    SplitHostPort(text, host, port);
    const std::string& network = proxy_->GetProxyType();
    const char family = network.empty() ? 0 : network.back();
    udp::resolver resolver(loop_);
    auto [ec, results] = co_await resolver.async_resolve(
        host, port, net::ip::resolver_base::flags(), kUseTuple);
    if (!ec) {
      std::optional<udp::endpoint> v4, v6;
      for (const auto& r : results) {
        const udp::endpoint ep = r.endpoint();
        if (ep.address().is_v4() && !v4) v4 = ep;
        if (ep.address().is_v6() && !v6) v6 = ep;
      }
      const std::optional<udp::endpoint> pick =
          family == '6' ? v6 : family == '4' ? v4 : (v4 ? v4 : v6);
      if (pick) {
        out = *pick;
        co_return true;
      }
      error = core::Sprintf("address %s: no suitable address found", host);
    } else if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again) {
      error = core::Sprintf("lookup %s: no such host", host);
    } else {
      error = core::Sprintf("lookup %s: %s", host, ec.message());
    }
  }
  core::Logf("解析UDP目标地址[%s]出错:%s", proxy_->GetTargetAddress(), error);
  co_return false;
}

net::awaitable<void> UDPWorker::sweepLoop(std::shared_ptr<UDPWorker> self) {
  TaskCount task;
  for (;;) {
    sweepTimer_.expires_after(config_.sweepPeriod);
    (void)co_await sweepTimer_.async_wait(kUseTuple);
    if (closed_) co_return;
    if (proxy_->GetCurrentConnections() <= 0) continue;
    const int64_t now = steadyNanos();
    const int64_t idle = config_.idleTimeout.count();
    for (auto it = clients_.begin(); it != clients_.end();) {
      Mapping& m = *it->second;
      if (now - m.lastTime >= idle) {
        closeMapping(m);
        graveyard_.push_back(std::move(it->second));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    if (idle_) graveyard_.clear();  // no round is under way to name them
  }
}

}  // namespace tarnwick::base
