#include "base/target_lookup.h"

#include "base/address.h"
#include "base/proxy.h"
#include "core/format.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;

char familyOf(std::string_view network) {
  return network.empty() ? 0 : network.back();
}

}  // namespace

RelayTarget ParseRelayTarget(std::string_view network, std::string_view hostport) {
  RelayTarget t;
  t.text.assign(hostport);
  if (!SplitHostPort(hostport, t.host, t.port)) {
    t.error = core::Sprintf("address %s: missing port in address", hostport);
    return t;
  }
  net::ip::address literal;
  if (!t.host.empty() && !ParseLiteralIP(t.host, literal)) {
    // A host name; the port is checked here all the same.
    auto r = ResolveAddress(network, core::Sprintf(":%s", t.port), false);
    if (!r.ok()) t.error = r.error().Message();
    else t.portNumber = r->port;
    return t;
  }
  auto r = ResolveAddress(network, hostport, false);  // literals never block
  if (!r.ok()) {
    t.error = r.error().Message();
  } else {
    t.literal = r->addresses.front();
    t.portNumber = r->port;
  }
  return t;
}

void TargetLookup::Cancel() {
  if (done_) return;
  done_ = true;
  if (cancel_) cancel_();
}

std::shared_ptr<TargetLookup> LookupTarget(RelayLoop& loop, std::string_view network,
                                           const std::string& host, LookupDone done) {
  auto handle = std::make_shared<TargetLookup>();
  const char family = familyOf(network);
  auto finish = [handle, family, host, done = std::move(done)](LookupResult r) {
    if (handle->done_) return;  // cancelled
    handle->done_ = true;
    handle->cancel_ = nullptr;
    if (!r.ok()) {
      done(r.error());
      return;
    }
    std::vector<net::ip::address> kept;
    for (const auto& a : *r) {
      if ((family == '4' && !a.is_v4()) || (family == '6' && !a.is_v6())) continue;
      kept.push_back(a);
    }
    if (kept.empty()) {
      done(core::Errorf("address %s: no suitable address found", host));
      return;
    }
    done(std::move(kept));
  };
  // The completion runs on this (the loop's) thread, so not before the
  // handle is complete.
  const uint64_t ticket = LookupPool::Relay().Ask(loop, host, std::move(finish));
  if (ticket != 0) handle->cancel_ = [host, ticket] { LookupPool::Relay().Drop(host, ticket); };
  return handle;
}

}  // namespace tarnwick::base
