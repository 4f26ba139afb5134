#include "base/target_lookup.h"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "base/address.h"
#include "base/proxy.h"
#include "base/testing/seams.h"
#include "core/format.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using Resolver = net::ip::basic_resolver<net::ip::tcp, net::io_context::executor_type>;

std::atomic<TargetLookupFunc> lookupForTest{nullptr};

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

std::shared_ptr<TargetLookup> LookupTarget(net::io_context& loop, std::string_view network,
                                           const std::string& host, LookupDone done) {
  auto handle = std::make_shared<TargetLookup>();
  const char family = familyOf(network);
  auto finish = [handle, family, host, done = std::move(done)](
                    boost::system::error_code ec, std::vector<net::ip::address> found) {
    if (handle->done_) return;  // cancelled
    handle->done_ = true;
    handle->cancel_ = nullptr;
    if (ec) {
      if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again) {
        done(core::Errorf("lookup %s: no such host", host));
      } else {
        done(core::Errorf("lookup %s: %s", host, ec.message()));
      }
      return;
    }
    std::vector<net::ip::address> kept;
    for (const auto& a : found) {
      if ((family == '4' && !a.is_v4()) || (family == '6' && !a.is_v6())) continue;
      kept.push_back(a);
    }
    if (kept.empty()) {
      done(core::Errorf(found.empty() ? "lookup %s: no such host"
                                      : "address %s: no suitable address found",
                        host));
      return;
    }
    done(std::move(kept));
  };
  if (TargetLookupFunc f = lookupForTest.load(std::memory_order_acquire)) {
    f(loop, host, std::move(finish));
    return handle;
  }
  auto resolver = std::make_shared<Resolver>(loop.get_executor());
  handle->cancel_ = [weak = std::weak_ptr<Resolver>(resolver)] {
    if (auto r = weak.lock()) r->cancel();
  };
  resolver->async_resolve(host, "", [resolver, finish = std::move(finish)](
                                        const boost::system::error_code& ec,
                                        Resolver::results_type rs) mutable {
    std::vector<net::ip::address> found;
    if (!ec) {
      for (const auto& e : rs) found.push_back(e.endpoint().address());
    }
    finish(ec, std::move(found));
  });
  return handle;
}

void SetTargetLookupForTest(TargetLookupFunc f) { lookupForTest.store(f, std::memory_order_release); }

}  // namespace tarnwick::base
