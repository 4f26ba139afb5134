// The client table: opening and closing mappings, their idle order, and
// giving up the longest-idle one at this worker's or the process's limit.
#include "base/udp_worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "base/descriptors.h"
#include "base/globals.h"
#include "base/testing/seams.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
using namespace udp_worker_parts;

// A settled client (one that sent again after the batch that made its
// mapping) ranks as idle only this long after its last activity: until
// then every fresh mapping goes before it.
constexpr int64_t kSettledGraceNanos = 10'000'000'000;

std::atomic<UDPTargetSocketFunc> targetSocketForTest{nullptr};

}  // namespace

void SetUDPTargetSocketForTest(UDPTargetSocketFunc f) {
  targetSocketForTest.store(f, std::memory_order_relaxed);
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

}  // namespace tarnwick::base
