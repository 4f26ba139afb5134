#include "base/health_check.h"

#include <atomic>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/address.h"
#include "base/engine.h"
#include "core/format.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using boost::system::error_code;

// Spreads the checkers of successive proxies over the loops.
std::atomic<unsigned> nextLoop{0};

// Largest probe reply read; the expected prefix is compared with it.
constexpr size_t kReplyBuffer = 2048;

}  // namespace

class HealthChecker : public std::enable_shared_from_this<HealthChecker> {
 public:
  HealthChecker(net::io_context& ctx, std::shared_ptr<TargetHealth> health,
                std::vector<RelayTarget> targets, bool udp, std::string network)
      : ctx_(ctx),
        timer_(ctx),
        health_(std::move(health)),
        targets_(std::move(targets)),
        udp_(udp),
        network_(std::move(network)),
        inFlight_(targets_.size(), false),
        lookups_(targets_.size()) {}

  net::io_context& context() { return ctx_; }

  // On the loop from here on.
  void Round() {
    if (stopped_) return;
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (!inFlight_[i]) check(i);  // a slow check is not doubled
    }
    timer_.expires_after(health_->Conf().interval);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Round();
    });
  }

  void Stop() {
    stopped_ = true;
    timer_.cancel();
    for (auto& l : lookups_) {
      if (l) l->Cancel();
      l.reset();
    }
  }

 private:
  void check(size_t i) {
    const RelayTarget& t = targets_[i];
    if (!t.error.empty()) {
      health_->CheckResult(i, false, t.error);
      return;
    }
    inFlight_[i] = true;
    if (t.literal) {
      probe(i, *t.literal);
      return;
    }
    lookups_[i] = LookupTarget(ctx_, network_, t.host,
                               [self = shared_from_this(), i](
                                   core::Result<std::vector<net::ip::address>> r) {
                                 self->lookups_[i].reset();
                                 if (self->stopped_) return;
                                 if (!r.ok()) {
                                   self->finish(i, false, r.error().Message());
                                   return;
                                 }
                                 self->probe(i, r->front());
                               });
  }

  void probe(size_t i, const net::ip::address& a) {
    if (udp_) {
      probeUDP(i, udp::endpoint(a, targets_[i].portNumber));
    } else {
      probeTCP(i, tcp::endpoint(a, targets_[i].portNumber));
    }
  }

  // Shared by a probe's socket callbacks and its timer.
  struct Attempt {
    explicit Attempt(net::io_context& ctx) : timer(ctx) {}
    net::steady_timer timer;
    bool timedOut = false;
  };

  void probeTCP(size_t i, const tcp::endpoint& ep) {
    auto sock = std::make_shared<tcp::socket>(ctx_);
    auto at = std::make_shared<Attempt>(ctx_);
    at->timer.expires_after(health_->Conf().timeout);
    at->timer.async_wait([sock, at](error_code ec) {
      if (ec) return;
      at->timedOut = true;
      error_code ignored;
      sock->close(ignored);
    });
    sock->async_connect(ep, [self = shared_from_this(), i, sock, at, ep](error_code ec) {
      at->timer.cancel();
      error_code ignored;
      sock->close(ignored);
      if (!ec) {
        self->finish(i, true, "");
      } else {
        self->finish(i, false,
                     core::Sprintf("dial tcp %s: %s", EndpointText(ep),
                                   at->timedOut ? std::string("i/o timeout") : ec.message()));
      }
    });
  }

  void probeUDP(size_t i, const udp::endpoint& ep) {
    const HealthCheckConf& conf = health_->Conf();
    if (conf.udpProbe.empty()) {  // nothing to ask: UDP targets stay as dials left them
      inFlight_[i] = false;
      return;
    }
    auto sock = std::make_shared<udp::socket>(ctx_);
    error_code ec;
    sock->open(ep.protocol(), ec);
    if (!ec) sock->connect(ep, ec);
    if (!ec) sock->send(net::buffer(conf.udpProbe), 0, ec);
    if (ec) {
      finish(i, false, core::Sprintf("write udp %s: %s", EndpointText(ep), ec.message()));
      return;
    }
    auto at = std::make_shared<Attempt>(ctx_);
    auto reply = std::make_shared<std::string>(kReplyBuffer, '\0');
    at->timer.expires_after(conf.timeout);
    at->timer.async_wait([sock, at](error_code e) {
      if (e) return;
      at->timedOut = true;
      error_code ignored;
      sock->close(ignored);
    });
    sock->async_receive(net::buffer(*reply), [self = shared_from_this(), i, sock, at, reply,
                                               ep](error_code e, size_t n) {
      at->timer.cancel();
      error_code ignored;
      sock->close(ignored);
      const std::string& want = self->health_->Conf().udpReply;
      if (e) {
        self->finish(i, false,
                     core::Sprintf("read udp %s: %s", EndpointText(ep),
                                   at->timedOut ? std::string("i/o timeout") : e.message()));
      } else if (std::string_view(reply->data(), n).starts_with(want)) {
        self->finish(i, true, "");
      } else {
        self->finish(i, false, core::Sprintf("read udp %s: unexpected reply", EndpointText(ep)));
      }
    });
  }

  void finish(size_t i, bool ok, const std::string& error) {
    inFlight_[i] = false;
    if (stopped_) return;
    health_->CheckResult(i, ok, error);
  }

  net::io_context& ctx_;
  net::steady_timer timer_;
  const std::shared_ptr<TargetHealth> health_;
  const std::vector<RelayTarget> targets_;
  const bool udp_;
  const std::string network_;
  bool stopped_ = false;
  std::vector<bool> inFlight_;
  std::vector<std::shared_ptr<TargetLookup>> lookups_;
};

std::shared_ptr<HealthChecker> StartHealthChecks(std::shared_ptr<TargetHealth> health,
                                                 const std::vector<RelayTarget>& targets,
                                                 bool udp, std::string network) {
  const unsigned loops = static_cast<unsigned>(Engine::ThreadCount());
  net::io_context& ctx = Engine::Context(static_cast<int>(nextLoop.fetch_add(1) % loops));
  auto c = std::make_shared<HealthChecker>(ctx, std::move(health), targets, udp, std::move(network));
  net::post(ctx, [c] { c->Round(); });
  return c;
}

void StopHealthChecks(const std::shared_ptr<HealthChecker>& checker) {
  if (!checker) return;
  net::post(checker->context(), [checker] { checker->Stop(); });
}

}  // namespace tarnwick::base
