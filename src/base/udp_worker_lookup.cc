// Targets of new clients: literal ones at once, names through a lookup that
// holds the client's first datagrams meanwhile, failures remembered briefly.
#include "base/udp_worker.h"

#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "base/target_lookup.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
using namespace udp_worker_parts;

// Lookups under way per worker.
constexpr size_t kMaxLookups = 256;
// A target name whose lookup failed is not asked again for this long; new
// clients of it are dropped meanwhile.
constexpr int64_t kFailedLookupHoldNanos = 5'000'000'000;

}  // namespace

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

}  // namespace tarnwick::base
