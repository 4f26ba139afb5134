#include "base/udp_worker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "base/address.h"
#include "base/descriptors.h"
#include "base/globals.h"
#include "base/target_lookup.h"
#include "base/testing/seams.h"
#include "base/udp_proxy.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;

// A worker takes at most this many datagrams per receive call and holds at
// most one such batch from clients, plus one of replies, at any time: the
// bound on datagrams in flight per listening socket.
constexpr int kMaxBatch = 64;
// Batch arenas stay near this size for large package sizes.
constexpr size_t kBatchBytes = 256 * 1024;
// Full batches read from one socket per event or turn before the loop's
// other work gets a turn (the rest waits in a posted turn).
constexpr int kListenBatchesPerTurn = 4;
constexpr int kReplyBatchesPerTurn = 4;
// Short mode: the only answer must come within this time.
constexpr auto kShortReadDeadline = std::chrono::nanoseconds(30000000);
// Lookups under way per worker, and datagrams held per waiting client.
constexpr size_t kMaxLookups = 256;
constexpr size_t kHeldPerLookup = 32;
// A target name whose lookup failed is not asked again for this long; new
// clients of it are dropped meanwhile.
constexpr int64_t kFailedLookupHoldNanos = 5'000'000'000;
// A settled client (one that sent again after the batch that made its
// mapping) ranks as idle only this long after its last activity: until
// then every fresh mapping goes before it.
constexpr int64_t kSettledGraceNanos = 10'000'000'000;

std::atomic<UDPTargetSocketFunc> targetSocketForTest{nullptr};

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

void SetUDPTargetSocketForTest(UDPTargetSocketFunc f) {
  targetSocketForTest.store(f, std::memory_order_relaxed);
}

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

void UDPWorker::makeBatches() {
  const int slots = batchSlots(config_.packageSize);
  in_.init(slots, config_.packageSize, true);
  reply_.init(slots, config_.packageSize, false);
  runList_.init(std::max(slots, static_cast<int>(kHeldPerLookup)));
  replyList_.init(slots);
  next_.assign(slots, -1);
  groups_.reserve(slots);
  batchBytes_ = static_cast<int64_t>(in_.heapBytes() + reply_.heapBytes() + runList_.heapBytes() +
                                     replyList_.heapBytes() + next_.capacity() * sizeof(int) +
                                     groups_.capacity() * sizeof(Group));
  proxy_->noteBatchBytes(batchBytes_);
  if (!sweeping_) {
    sweeping_ = true;
    armSweep();
  }
  if (config_.proxyHeader) framer_ = std::make_unique<UDPHeaderFramer>(listenFd_);
}

void UDPWorker::dropBatches() {
  if (in_.slots == 0) return;
  in_.release();
  reply_.release();
  runList_.release();
  replyList_.release();
  std::vector<int>().swap(next_);
  std::vector<Group>().swap(groups_);
  proxy_->noteBatchBytes(-batchBytes_);
  batchBytes_ = 0;
}

bool UDPWorker::idleWithBatches() const {
  // Nothing may still point into the batches: no mapping (its replies are
  // read into reply_), no lookup (its datagrams go out through runList_),
  // no short-mode reply awaited (read into reply_), no reply unsent.
  return in_.slots != 0 && !received_ && clients_.empty() && mapped_ == 0 && lookups_.empty() &&
         shortInFlight_ == 0 && replies_ == 0 && replyList_.empty() && hot_.empty() &&
         !listenHot_ && !turnQueued_ && graveyard_.empty() && failedUntil_.empty();
}

core::Result<void> UDPWorker::Start() {
  // Joining the loop's set only here means a worker that was never started
  // can go on any thread: no event can name it. Datagrams that came before
  // are reported at once: joining a set reports what is ready.
  key_ = poller_.Attach(this);
  if (!poller_.AddDatagram(listenFd_, key_)) {
    const int err = errno;
    poller_.Detach(key_);
    return core::Errorf("epoll_ctl: %s", ErrnoText(err));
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

void UDPWorker::forwardBatch(int n) {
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
      proxy_->noteDropped(UDPDrop::kList);
      continue;
    }
    if (in_.truncated(i)) {
      dropCut(m, i);
      if (m) touch(*m, now);
      continue;
    }
    if (proxy_->OverCap(0, in_.length(i))) {
      if (m) touch(*m, now);
      continue;
    }

    std::shared_ptr<Mapping> fresh;
    if (m == nullptr) {
      // A used-up quota refuses new clients only; mapped ones go on.
      if (proxy_->RefuseForQuota()) continue;
      if (auto p = pendingClients_.find(key); p != pendingClients_.end()) {
        // Its lookup is under way: the datagram waits with the others.
        Pending& pending = *lookups_[p->second];
        if (pending.datagrams.size() < kHeldPerLookup) {
          pool::Buf copy = pool::GetBuf(in_.length(i));
          std::memcpy(copy.data(), in_.slot(i), in_.length(i));
          pending.datagrams.push_back(std::move(copy));
        } else {
          dropDatagrams(UDPDrop::kLookup, 1);
        }
        continue;
      }
      udp::endpoint ep;
      if (!targetFor(i, key, host, ep)) continue;
      fresh = openMapping(ep, name, nameLen, key, host);
      if (!fresh) {
        dropDatagrams(UDPDrop::kNoMapping, 1);
        continue;
      }
      m = fresh.get();
    } else if (!m->settled && m->madeInBatch != batchStamp_) {
      settle(*m);
    }
    touch(*m, now);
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
    if (m.removed) continue;
    for (int i = groups_[g].first; i >= 0; i = next_[i]) {
      if (framer_) {
        const auto f = framer_->Frame(in_.names[i], in_.msgs[i].msg_hdr.msg_namelen, in_.slot(i),
                                      in_.length(i));
        runList_.add(&m, nullptr, 0, f.data(), f.size(), m.gsoOut);
      } else {
        runList_.add(&m, nullptr, 0, in_.slot(i), in_.length(i), m.gsoOut);
      }
    }
    flushRun(groups_[g].mapping);
    if (framer_) framer_->Release();
  }
  groups_.clear();
  publishRank();
}

bool UDPWorker::targetFor(int i, const UDPClientKey& key, std::string_view host, udp::endpoint& ep) {
  const RelayTarget* picked = proxy_->nextTarget();
  if (picked == nullptr) {
    dropDatagrams(UDPDrop::kTargetsDown, 1);
    return false;
  }
  const RelayTarget& t = *picked;
  if (t.literal) {
    ep = udp::endpoint(*t.literal, t.portNumber);
    return true;
  }
  if (!t.error.empty()) {
    core::Logf("解析UDP目标地址[%s]出错:%s", proxy_->GetTargetAddress(), t.error);
    return false;
  }
  if (auto f = failedUntil_.find(t.text); f != failedUntil_.end()) {
    if (steadyNanos() < f->second) {
      // Asked a moment ago and failed: not asked again per datagram.
      dropDatagrams(UDPDrop::kLookup, 1);
      lookupFold_.Log(core::Sprintf("解析UDP目标地址[%s]出错:lookup %s: failed a moment ago",
                                    t.text, t.host));
      return false;
    }
    failedUntil_.erase(f);
  }
  startLookup(t, i, key, host);
  return false;
}

void UDPWorker::startLookup(const RelayTarget& t, int i, const UDPClientKey& key,
                            std::string_view host) {
  if (lookups_.size() >= kMaxLookups) {
    dropDatagrams(UDPDrop::kLookup, 1);
    return;
  }
  auto p = std::make_unique<Pending>();
  p->shortMode = config_.shortMode;
  p->key = key;
  p->client = in_.names[i];
  p->clientLen = in_.msgs[i].msg_hdr.msg_namelen;
  p->host.assign(host);
  p->targetText = t.text;
  p->port = t.portNumber;
  pool::Buf copy = pool::GetBuf(in_.length(i));
  std::memcpy(copy.data(), in_.slot(i), in_.length(i));
  p->datagrams.push_back(std::move(copy));
  const uint64_t id = ++lookupIds_;
  if (!p->shortMode) pendingClients_[key] = id;
  Pending& ref = *p;
  lookups_.emplace(id, std::move(p));
  ref.lookup = LookupTarget(loop_, proxy_->GetProxyType(), t.host,
                            [weak = weak_from_this(), id](auto r) {
                              if (auto self = weak.lock()) self->onLookup(id, std::move(r));
                            });
}

void UDPWorker::onLookup(uint64_t id, core::Result<std::vector<net::ip::address>> r) {
  auto it = lookups_.find(id);
  if (it == lookups_.end()) return;
  std::unique_ptr<Pending> p = std::move(it->second);
  lookups_.erase(it);
  if (!p->shortMode) pendingClients_.erase(p->key);
  struct GiveBack {
    Pending& p;
    ~GiveBack() {
      for (auto& d : p.datagrams) pool::PutBuf(std::move(d));
    }
  } giveBack{*p};
  if (closed_) return;
  if (!r.ok()) {
    dropDatagrams(UDPDrop::kLookup, static_cast<int64_t>(p->datagrams.size()));
    if (r.error().Code() == kLookupRefused) return;  // says nothing of the name; logged
    failedUntil_[p->targetText] = steadyNanos() + kFailedLookupHoldNanos;
    lookupFold_.Log(core::Sprintf("解析UDP目标地址[%s]出错:%s", p->targetText, r.error().Message()));
    return;
  }
  // The first IPv4 address, else the first IPv6 one (the lookup kept only
  // the network's family).
  net::ip::address addr = r->front();
  for (const auto& a : *r) {
    if (a.is_v4()) {
      addr = a;
      break;
    }
  }
  const udp::endpoint ep(addr, p->port);
  if (p->shortMode) {
    for (auto& d : p->datagrams) sendShort(ep, p->client, p->clientLen, d.data(), d.size());
    return;
  }
  std::shared_ptr<Mapping> m = openMapping(ep, p->client, p->clientLen, p->key, p->host);
  if (!m) {
    dropDatagrams(UDPDrop::kNoMapping, static_cast<int64_t>(p->datagrams.size()));
    return;
  }
  touch(*m, steadyNanos());
  for (auto& d : p->datagrams) {
    if (framer_) {
      const auto f = framer_->Frame(p->client, p->clientLen, d.data(), d.size());
      runList_.add(m.get(), nullptr, 0, f.data(), f.size(), m->gsoOut);
    } else {
      runList_.add(m.get(), nullptr, 0, d.data(), d.size(), m->gsoOut);
    }
  }
  flushRun(m);  // before the datagrams go back to the pool
  if (framer_) framer_->Release();
  graveyard_.clear();  // lookups complete in handlers of their own, never inside a batch
  publishRank();
}

void UDPWorker::dropDatagrams(UDPDrop why, int64_t n) { proxy_->noteDropped(why, n); }

void UDPWorker::flushRun(const std::shared_ptr<Mapping>& mp) {
  Mapping& m = *mp;
  int64_t bytes = 0;
  for (int i = 0; i < runList_.size(); ++i) bytes += runList_.bytes(i);
  if (framer_) bytes -= framer_->TakeHeaderBytes();  // not the client's bytes
  proxy_->ReceiveDataCallback(bytes);  // counted before the send, sent or not
  m.bytesIn += bytes;
  if (m.held && !sendHeld(m)) {
    // The socket is still full: this batch is dropped, as a full queue
    // would drop it.
    int64_t count = 0;
    for (int i = 0; i < runList_.size(); ++i) count += static_cast<int64_t>(runList_.at(i)->msg_hdr.msg_iovlen);
    if (!m.removed) dropDatagrams(UDPDrop::kQueueFull, count);
    runList_.clear();
    return;
  }
  int from = 0;
  while (from < runList_.size() && !m.removed) {
    const int k = ::sendmmsg(m.fd, runList_.at(from), static_cast<unsigned>(runList_.size() - from),
                             MSG_DONTWAIT);
    if (k > 0) {
      from += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket's buffer is full: the rest waits for it to drain.
      hold(m, from);
      break;
    }
    if (runList_.grouped(from) && gsoRefused(err)) {
      m.gsoOut = false;
      int err2 = 0;
      sendUngrouped(m.fd, runList_, from, err2);
      if (err2 == 0 || err2 == EAGAIN || err2 == EWOULDBLOCK) {
        ++from;
        continue;
      }
    }
    // The client's target socket is broken (e.g. the target refused an
    // earlier datagram). Drop the mapping so that the client's next datagram
    // opens a fresh socket instead of failing until the sweep.
    removeMapping(m);
    break;
  }
  runList_.clear();
}

void UDPWorker::hold(Mapping& m, int from) {
  size_t total = 0;
  int count = 0;
  for (int i = from; i < runList_.size(); ++i) {
    total += static_cast<size_t>(runList_.bytes(i));
    count += static_cast<int>(runList_.at(i)->msg_hdr.msg_iovlen);
  }
  m.held = pool::GetBuf(std::max<size_t>(total, 1));
  m.heldLens.clear();
  m.heldLens.reserve(static_cast<size_t>(count));
  m.heldNext = 0;
  m.heldOff = 0;
  size_t off = 0;
  for (int i = from; i < runList_.size(); ++i) {
    const msghdr& h = runList_.at(i)->msg_hdr;
    for (size_t j = 0; j < h.msg_iovlen; ++j) {
      std::memcpy(m.held.data() + off, h.msg_iov[j].iov_base, h.msg_iov[j].iov_len);
      off += h.msg_iov[j].iov_len;
      m.heldLens.push_back(static_cast<uint32_t>(h.msg_iov[j].iov_len));
    }
  }
  watchOutput(m, true);
}

bool UDPWorker::sendHeld(Mapping& m) {
  while (m.heldNext < m.heldLens.size() && !m.removed) {
    // One sendmmsg's worth at a time, in the order they came.
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    int k = 0;
    size_t off = m.heldOff;
    for (size_t j = m.heldNext; j < m.heldLens.size() && k < kMaxBatch; ++j, ++k) {
      iov[k] = iovec{m.held.data() + off, m.heldLens[j]};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      off += m.heldLens[j];
    }
    const int sent = ::sendmmsg(m.fd, msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    if (sent > 0) {
      for (int j = 0; j < sent; ++j) m.heldOff += m.heldLens[m.heldNext++];
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    removeMapping(m);
    return false;
  }
  if (m.removed) return false;
  pool::PutBuf(std::move(m.held));
  m.held = pool::Buf();
  m.heldLens.clear();
  m.heldNext = m.heldOff = 0;
  watchOutput(m, false);
  return true;
}

void UDPWorker::watchOutput(Mapping& m, bool on) {
  poller_.WatchDatagramOutput(m.fd, m.pollKey, on);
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
  for (int batch = 0; batch < kReplyBatchesPerTurn; ++batch) {
    if (replies_ == reply_.slots) flushReplies();
    const int room = reply_.slots - replies_;
    const int n = ::recvmmsg(m.fd, &reply_.msgs[replies_], static_cast<unsigned>(room),
                             MSG_DONTWAIT | MSG_TRUNC, nullptr);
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
    touch(m, steadyNanos());
    int kept = replies_;
    for (int j = replies_; j < replies_ + n; ++j) {
      if (reply_.truncated(j)) {
        // A reply too long for the package size is not sent on cut short.
        proxy_->noteDropped(UDPDrop::kOversizeReply);
        if (!m.cutLogged) {
          m.cutLogged = true;
          core::Logf("proxy[%s]收到目标长%d字节的UDP回复,超过UDP包大小%d字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
                     proxy_->String(), static_cast<int64_t>(reply_.msgs[j].msg_len), config_.packageSize);
        }
        continue;
      }
      if (proxy_->OverCap(1, reply_.length(j))) continue;
      if (kept != j) {
        // Close the gap: the slot's bytes move down to the kept slot.
        std::memmove(reply_.slot(kept), reply_.slot(j), reply_.length(j));
        reply_.msgs[kept].msg_len = reply_.msgs[j].msg_len;
      }
      replyList_.add(&m, reinterpret_cast<const sockaddr*>(&m.client), m.clientLen,
                     reply_.slot(kept), reply_.length(kept), m.gsoBack);
      m.bytesOut += static_cast<int64_t>(reply_.length(kept));
      ++kept;
    }
    const bool drained = n < room;
    replies_ = kept;
    if (drained) return;
  }
  // More waiting: the next turn comes back to it without a new edge.
  m.hot = true;
  hot_.push_back(mp);
  queueTurn();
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
    if (err == EAGAIN || err == EWOULDBLOCK) {
      int64_t count = 0;
      for (int j = from; j < replyList_.size(); ++j) count += static_cast<int64_t>(replyList_.at(j)->msg_hdr.msg_iovlen);
      dropDatagrams(UDPDrop::kQueueFull, count);
      break;
    }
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

void UDPWorker::forwardShort(int n) {
  const std::string& safeMode = proxy_->GetSafeMode();
  for (int i = 0; i < n; ++i) {
    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    char hostBuf[kHostTextMax];
    const std::string_view host = formatHost(name, hostBuf);
    if (!RunSafeCheck(safeMode, host)) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      proxy_->noteDropped(UDPDrop::kList);
      continue;
    }
    if (in_.truncated(i)) {
      dropCut(nullptr, i);
      continue;
    }
    if (proxy_->OverCap(0, in_.length(i))) continue;
    if (proxy_->RefuseForQuota()) continue;  // every datagram is a new client here
    udp::endpoint ep;
    if (!targetFor(i, UDPClientKey::Of(name), host, ep)) continue;
    sendShort(ep, name, nameLen, in_.slot(i), in_.length(i));
  }
}

void UDPWorker::sendShort(const udp::endpoint& ep, const sockaddr_storage& client,
                          socklen_t clientLen, const uint8_t* data, size_t len) {
  // Each datagram awaiting its reply holds a socket: as many as the
  // worker's share of the proxy limit, within the global one.
  if (shortInFlight_ >= config_.maxMappings || !acquireGlobal(1)) {
    dropDatagrams(UDPDrop::kNoMapping, 1);
    return;
  }
  struct GiveBack {  // the global count, unless the reply reader takes it
    bool armed = true;
    ~GiveBack() {
      if (armed) globalCurrentConnections.fetch_sub(1, std::memory_order_relaxed);
    }
  } giveBack;
  const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || InDescriptorReserve(fd)) {
    if (fd >= 0) ::close(fd);
    dropDatagrams(UDPDrop::kNoMapping, 1);
    return;
  }
  struct CloseUnlessKept {
    int fd;
    ~CloseUnlessKept() {
      if (fd >= 0) ::close(fd);
    }
  } target{fd};
  SetUDPSocketBuffers(fd, kUDPSocketBufferBytes);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return;
  proxy_->ReceiveDataCallback(static_cast<int64_t>(len));
  std::span<const uint8_t> out(data, len);
  if (framer_) out = framer_->Frame(client, clientLen, data, len);
  const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_DONTWAIT);
  if (framer_) {
    framer_->TakeHeaderBytes();
    framer_->Release();
  }
  if (sent < 0) {
    return;  // lost; the socket closes as `target` leaves scope
  }
  giveBack.armed = false;
  proxy_->AddProxyConnections(1);  // while its reply is awaited
  ++shortInFlight_;
  target.fd = -1;  // the wait's from here on
  awaitShortReply(fd, client, clientLen);
}

// One short-mode datagram's wait for its reply: the socket in the loop's
// set (level-triggered) and the deadline. The timer owns the wait; the
// counts taken for the datagram are given back when it ends, whichever
// way.
struct UDPWorker::ShortWait : std::enable_shared_from_this<ShortWait> {
  ShortWait(std::shared_ptr<UDPWorker> w, int f, const sockaddr_storage& c, socklen_t cl)
      : worker(std::move(w)), fd(f), client(c), clientLen(cl), held(*worker->proxy_) {}
  ~ShortWait() {
    watch.reset();
    ::close(fd);
    --worker->shortInFlight_;
  }
  // Ends the wait now; from inside the watch's callback too.
  void end() {
    watch.reset();
    if (timer != 0) worker->loop_.Cancel(timer);  // may destroy this
  }

  const std::shared_ptr<UDPWorker> worker;
  const int fd;
  const sockaddr_storage client;
  const socklen_t clientLen;
  TaskCount task;
  HeldCount held;  // taken by the forwarder
  std::unique_ptr<PollWatch> watch;
  uint64_t timer = 0;
};

void UDPWorker::awaitShortReply(int fd, const sockaddr_storage& client, socklen_t clientLen) {
  auto w = std::make_shared<ShortWait>(shared_from_this(), fd, client, clientLen);
  w->timer = loop_.RunAfter(kShortReadDeadline, [w] {
    w->timer = 0;
    w->watch.reset();
    core::Logf("读取UDP目标数据出错:%s", readErrorText(w->fd, "i/o timeout"));
  });
  w->watch = std::make_unique<PollWatch>(poller_.loop(), fd, EPOLLIN, [this, raw = w.get()](uint32_t) {
    const auto keep = raw->shared_from_this();  // ending it destroys this callback
    onShortReply(*keep);
  });
  if (!w->watch->ok()) {
    core::Logf("读取UDP目标数据出错:%s", readErrorText(fd, ErrnoText(errno)));
    w->end();
  }
}

void UDPWorker::onShortReply(ShortWait& w) {
  // The reply batch is free outside the rounds (a short-mode worker has no
  // mappings, so it never holds replies); it is used here within one
  // callback only.
  uint8_t* buf = reply_.slot(0);
  const ssize_t got = ::recv(w.fd, buf, static_cast<size_t>(reply_.slotSize), MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // nothing after all
    core::Logf("读取UDP目标数据出错:%s", readErrorText(w.fd, ErrnoText(err)));
    w.end();
    return;
  }
  w.end();  // at most one answer per datagram; `w` lives on in the caller
  if (got > reply_.slotSize) {
    proxy_->noteDropped(UDPDrop::kOversizeReply);
    cutFold_.Log(core::Sprintf(
        "proxy[%s]收到目标长%d字节的UDP回复,超过UDP包大小%d字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
        proxy_->String(), static_cast<int64_t>(got), config_.packageSize));
    return;
  }
  if (proxy_->OverCap(1, static_cast<size_t>(got))) return;
  const ssize_t k = ::sendto(listenFd_, buf, static_cast<size_t>(got), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&w.client), w.clientLen);
  if (k < 0) {
    core::Logf("UDP回复客户端数据出错:%s", ErrnoText(errno));
  } else {
    proxy_->SendDataCallback(static_cast<int64_t>(got));
  }
}

void UDPWorker::closeMapping(Mapping& m, bool claimed) {
  if (m.removed) return;
  m.removed = true;
  UnlistConn(m);
  unlink(m.settled ? settled_ : fresh_, m);
  --mapped_;
  poller_.Detach(m.pollKey);  // its events still queued find nothing
  ::close(m.fd);  // also takes it out of the loop's set
  m.fd = -1;
  if (m.held) {
    dropDatagrams(UDPDrop::kQueueFull, static_cast<int64_t>(m.heldLens.size() - m.heldNext));
    pool::PutBuf(std::move(m.held));
    m.held = pool::Buf();
  }
  // The mapping and its reply reader both end here. Their global share
  // goes back unless a claim took it over (then it is the claimer's).
  proxy_->AddProxyConnections(-UDPReclaimable::kMappingShare);
  if (!claimed) ReleaseMappingShare(*this);
  liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
  publishRank();
}

void UDPWorker::Mapping::DescribeConn(ConnFields& f) const {
  f.clientLen = std::min<socklen_t>(clientLen, sizeof f.client);
  std::memcpy(&f.client, &client, f.clientLen);
  f.targetLen = static_cast<socklen_t>(target.size());
  std::memcpy(&f.target, target.data(), f.targetLen);
  f.startUnixMillis = madeUnixMillis;
  f.lastSteadyNanos = lastTime;
  f.bytesIn = bytesIn;
  f.bytesOut = bytesOut;
}

void UDPWorker::closeByAdmin(Mapping& m) {
  removeMapping(m);
  graveyard_.clear();  // loop jobs never run inside a batch or a turn
}

void UDPWorker::removeMapping(Mapping& m, bool claimed) {
  if (m.removed) return;
  closeMapping(m, claimed);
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
  if (mapped_ >= config_.maxMappings) evictForNewClient(client, clientLen);
  if (!acquireGlobal(UDPReclaimable::kMappingShare)) return nullptr;
  struct GiveBack {  // the global count, unless the mapping takes it
    bool armed = true;
    ~GiveBack() {
      if (armed) {
        globalCurrentConnections.fetch_sub(UDPReclaimable::kMappingShare, std::memory_order_relaxed);
      }
    }
  } giveBack;
  const UDPTargetSocketFunc forTest = targetSocketForTest.load(std::memory_order_relaxed);
  int fd = forTest ? forTest(ep) : -1;
  if (fd < 0) {
    fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (InDescriptorReserve(fd)) {
      ::close(fd);
      return nullptr;
    }
    SetUDPSocketBuffers(fd, kUDPSocketBufferBytes);
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  auto m = std::make_shared<Mapping>(*this);
  m->fd = fd;
  m->client = client;
  m->clientLen = clientLen;
  m->key = key;
  m->host.assign(host);
  m->target = ep;
  m->madeUnixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  m->pollKey = poller_.Attach(m.get());
  if (!poller_.AddDatagram(fd, m->pollKey)) {
    poller_.Detach(m->pollKey);
    ::close(fd);
    return nullptr;
  }
  // Counted twice until it is removed: the mapping and its reply reader
  // (the socket's place in the epoll set).
  giveBack.armed = false;
  proxy_->AddProxyConnections(UDPReclaimable::kMappingShare);
  clients_.emplace(key, m);
  m->madeInBatch = batchStamp_;
  m->lastTime = steadyNanos();
  pushNewest(fresh_, *m);
  ListConn(*m, poller_.loop(), proxy_.get(), true);
  ++mapped_;
  reclaimable.fetch_add(1, std::memory_order_acq_rel);  // claimable from here on
  liveRelayTasks.fetch_add(1, std::memory_order_relaxed);
  publishRank();
  return m;
}

void UDPWorker::unlink(IdleList& l, Mapping& m) {
  (m.older ? m.older->newer : l.oldest) = m.newer;
  (m.newer ? m.newer->older : l.newest) = m.older;
  m.older = m.newer = nullptr;
}

void UDPWorker::pushNewest(IdleList& l, Mapping& m) {
  m.older = l.newest;
  m.newer = nullptr;
  (l.newest ? l.newest->newer : l.oldest) = &m;
  l.newest = &m;
}

void UDPWorker::touch(Mapping& m, int64_t now) {
  m.lastTime = now;
  if (m.removed) return;
  IdleList& l = m.settled ? settled_ : fresh_;
  if (l.newest == &m) return;
  unlink(l, m);
  pushNewest(l, m);
}

void UDPWorker::settle(Mapping& m) {
  if (m.removed || m.settled) return;
  unlink(fresh_, m);
  m.settled = true;
  pushNewest(settled_, m);
}

int64_t UDPWorker::rankOf(const Mapping& m) {
  return m.settled ? m.lastTime + kSettledGraceNanos : m.lastTime;
}

UDPWorker::Mapping* UDPWorker::victim() const {
  Mapping* f = fresh_.oldest;
  Mapping* s = settled_.oldest;
  if (f == nullptr) return s;
  if (s == nullptr) return f;
  return rankOf(*s) < rankOf(*f) ? s : f;
}

void UDPWorker::publishRank() {
  const Mapping* v = victim();
  reclaimRank.store(v ? rankOf(*v) : kNoVictim, std::memory_order_relaxed);
}

void UDPWorker::evictForNewClient(const sockaddr_storage& client, socklen_t clientLen) {
  Mapping* v = victim();
  if (v == nullptr) return;
  const std::string line = core::Sprintf(
      "[%s]UDP客户端映射数已达上限[%d],最久空闲的客户端[%s]让位给新客户端[%s]", proxy_->GetKey(),
      proxy_->GetMaxConnections(), clientText(v->client, v->clientLen), clientText(client, clientLen));
  removeMapping(*v);
  proxy_->noteEvicted();  // after the counts have moved
  proxy_->evictFold_.Log(line);
}

bool UDPWorker::acquireGlobal(int64_t n) {
  if (AcquireGlobalConnections(n)) return true;
  const std::string line = core::Sprintf("[%s]超出最大连接数限制,不再接受新连接", proxy_->GetKey());
  if (proxy_->limitFold_.Pass(line)) {
    proxy_->PrintConnectionsInfo();
    core::LogLine(line);
  }
  return false;
}

void UDPWorker::ScheduleReclaim() {
  loop_.Post([self = shared_from_this()] { self->reclaimOne(); });
}

void UDPWorker::reclaimOne() {
  // A close since the claim may have settled it already.
  if (closed_ || mapped_ - reclaimable.load(std::memory_order_acquire) <= 0) return;
  Mapping* v = victim();
  if (v == nullptr) return;
  const std::string line = core::Sprintf(
      "[%s]已达全局最大连接数限制[%d],最久空闲的UDP客户端[%s]让位给新连接", proxy_->GetKey(),
      globalMaxConnections.load(std::memory_order_relaxed), clientText(v->client, v->clientLen));
  removeMapping(*v, true);
  graveyard_.clear();  // a posted handler, never inside a batch or a turn
  proxy_->noteEvicted();  // after the counts have moved
  proxy_->evictFold_.Log(line);
}

void UDPWorker::armSweep() {
  sweepTimer_ = loop_.RunAfter(config_.sweepPeriod, [self = shared_from_this()] {
    self->sweepTimer_ = 0;
    self->sweep();
  });
}

void UDPWorker::sweep() {
  if (closed_) {
    sweeping_ = false;
    return;
  }
  const int64_t now = steadyNanos();
  for (auto f = failedUntil_.begin(); f != failedUntil_.end();) {
    f = now >= f->second ? failedUntil_.erase(f) : std::next(f);
  }
  // Both lists run from the longest idle on.
  const int64_t idle = config_.idleTimeout.count();
  for (IdleList* l : {&fresh_, &settled_}) {
    while (l->oldest != nullptr && now - l->oldest->lastTime >= idle) removeMapping(*l->oldest);
  }
  graveyard_.clear();  // a timer's callback, never inside a batch or a turn
  if (idleWithBatches()) {
    // The next datagram builds them again and restarts the sweep.
    dropBatches();
    sweeping_ = false;
    return;
  }
  received_ = false;
  armSweep();
}

}  // namespace tarnwick::base
