#include "base/health_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/address.h"
#include "base/engine.h"
#include "base/relay_poller.h"
#include "core/format.h"

namespace tarnwick::base {
namespace {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// Spreads the checkers of successive proxies over the loops.
std::atomic<unsigned> nextLoop{0};

// Largest probe reply read; the expected prefix is compared with it.
constexpr size_t kReplyBuffer = 2048;

// The system's text for an errno, as the checks have always worded it
// ("Connection refused").
std::string systemText(int err) { return std::system_category().message(err); }

// One probe's socket, its watch in the loop's set and its timeout. Ends
// (all three released) when the probe has its answer or times out.
struct Attempt {
  ~Attempt() { end(); }
  void end() {
    watch.reset();
    if (timer != 0) Engine::Loop(loop).Cancel(timer);
    timer = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int loop = 0;
  int fd = -1;
  std::unique_ptr<PollWatch> watch;
  uint64_t timer = 0;
};

}  // namespace

class HealthChecker : public std::enable_shared_from_this<HealthChecker> {
 public:
  HealthChecker(int loop, std::shared_ptr<TargetHealth> health, std::vector<RelayTarget> targets,
                bool udp, std::string network)
      : loop_(loop),
        health_(std::move(health)),
        targets_(std::move(targets)),
        udp_(udp),
        network_(std::move(network)),
        inFlight_(targets_.size(), false),
        lookups_(targets_.size()),
        attempts_(targets_.size()) {}

  RelayLoop& relayLoop() { return Engine::Loop(loop_); }

  // On the loop from here on.
  void Round() {
    if (stopped_) return;
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (!inFlight_[i]) check(i);  // a slow check is not doubled
    }
    timer_ = relayLoop().RunAfter(health_->Conf().interval, [self = shared_from_this()] {
      self->timer_ = 0;
      self->Round();
    });
  }

  void Stop() {
    stopped_ = true;
    if (timer_ != 0) relayLoop().Cancel(timer_);
    timer_ = 0;
    for (auto& at : attempts_) {
      if (at) at->end();
      at.reset();
    }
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
    lookups_[i] = LookupTarget(relayLoop(), network_, t.host,
                               [self = shared_from_this(), i](
                                   core::Result<std::vector<boost::asio::ip::address>> r) {
                                 self->lookups_[i].reset();
                                 if (self->stopped_) return;
                                 if (!r.ok()) {
                                   self->finish(i, false, r.error().Message());
                                   return;
                                 }
                                 self->probe(i, r->front());
                               });
  }

  void probe(size_t i, const boost::asio::ip::address& a) {
    if (udp_) {
      probeUDP(i, udp::endpoint(a, targets_[i].portNumber));
    } else {
      probeTCP(i, tcp::endpoint(a, targets_[i].portNumber));
    }
  }

  // A probe's socket, non-blocking, in the loop's set until `ready` says
  // the probe is over; the timeout ends it with "i/o timeout" instead. The
  // attempt is kept in attempts_[i] so that Stop ends it.
  template <class Ready, class TimedOut>
  void await(size_t i, int fd, uint32_t events, Ready ready, TimedOut timedOut) {
    auto at = std::make_shared<Attempt>();
    at->loop = loop_;
    at->fd = fd;
    attempts_[i] = at;
    at->timer = relayLoop().RunAfter(health_->Conf().timeout, [self = shared_from_this(), i, at,
                                                              timedOut] {
      at->timer = 0;
      at->end();
      self->attempts_[i].reset();
      timedOut();
    });
    at->watch = std::make_unique<PollWatch>(loop_, fd, events, [self = shared_from_this(), i,
                                                                a = at.get(), ready](uint32_t) {
      if (!ready(a->fd)) return;  // not yet
      // Ending the attempt destroys this callback: only locals from here.
      const auto me = self;
      const size_t at = i;
      const auto keep = me->attempts_[at];
      a->end();
      me->attempts_[at].reset();
    });
    if (!at->watch->ok()) {
      const int err = errno;
      at->end();
      attempts_[i].reset();
      relayLoop().Post([self = shared_from_this(), i, err] {
        self->finish(i, false, core::Sprintf("epoll_ctl: %s", systemText(err)));
      });
    }
  }

  void probeTCP(size_t i, const tcp::endpoint& ep) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) err = errno;
    if (err != 0 && err != EINPROGRESS) {
      if (fd >= 0) ::close(fd);
      // Told on a later turn, as a connect that fails at once always was.
      relayLoop().Post([self = shared_from_this(), i, ep, err] {
        self->finish(i, false, core::Sprintf("dial tcp %s: %s", EndpointText(ep), systemText(err)));
      });
      return;
    }
    await(
        i, fd, EPOLLOUT,
        [self = shared_from_this(), i, ep](int s) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
          if (soErr == 0) {
            self->finish(i, true, "");
          } else {
            self->finish(i, false,
                         core::Sprintf("dial tcp %s: %s", EndpointText(ep), systemText(soErr)));
          }
          return true;
        },
        [self = shared_from_this(), i, ep] {
          self->finish(i, false, core::Sprintf("dial tcp %s: i/o timeout", EndpointText(ep)));
        });
  }

  void probeUDP(size_t i, const udp::endpoint& ep) {
    const HealthCheckConf& conf = health_->Conf();
    if (conf.udpProbe.empty()) {  // nothing to ask: UDP targets stay as dials left them
      inFlight_[i] = false;
      return;
    }
    const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (err == 0 && ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) err = errno;
    if (err == 0 && ::send(fd, conf.udpProbe.data(), conf.udpProbe.size(), MSG_NOSIGNAL) < 0) {
      err = errno;
    }
    if (err != 0) {
      if (fd >= 0) ::close(fd);
      finish(i, false, core::Sprintf("write udp %s: %s", EndpointText(ep), systemText(err)));
      return;
    }
    await(
        i, fd, EPOLLIN,
        [self = shared_from_this(), i, ep](int s) {
          char reply[kReplyBuffer];
          const ssize_t n = ::recv(s, reply, sizeof reply, 0);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
          const std::string& want = self->health_->Conf().udpReply;
          if (n < 0) {
            self->finish(i, false,
                         core::Sprintf("read udp %s: %s", EndpointText(ep), systemText(errno)));
          } else if (std::string_view(reply, static_cast<size_t>(n)).starts_with(want)) {
            self->finish(i, true, "");
          } else {
            self->finish(i, false, core::Sprintf("read udp %s: unexpected reply", EndpointText(ep)));
          }
          return true;
        },
        [self = shared_from_this(), i, ep] {
          self->finish(i, false, core::Sprintf("read udp %s: i/o timeout", EndpointText(ep)));
        });
  }

  void finish(size_t i, bool ok, const std::string& error) {
    inFlight_[i] = false;
    if (stopped_) return;
    health_->CheckResult(i, ok, error);
  }

  const int loop_;
  uint64_t timer_ = 0;  // the next round's
  const std::shared_ptr<TargetHealth> health_;
  const std::vector<RelayTarget> targets_;
  const bool udp_;
  const std::string network_;
  bool stopped_ = false;
  std::vector<bool> inFlight_;
  std::vector<std::shared_ptr<TargetLookup>> lookups_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

std::shared_ptr<HealthChecker> StartHealthChecks(std::shared_ptr<TargetHealth> health,
                                                 const std::vector<RelayTarget>& targets,
                                                 bool udp, std::string network) {
  const unsigned loops = static_cast<unsigned>(Engine::ThreadCount());
  const int loop = static_cast<int>(nextLoop.fetch_add(1) % loops);
  auto c = std::make_shared<HealthChecker>(loop, std::move(health), targets, udp, std::move(network));
  Engine::Loop(loop).Post([c] { c->Round(); });
  return c;
}

void StopHealthChecks(const std::shared_ptr<HealthChecker>& checker) {
  if (!checker) return;
  checker->relayLoop().Post([checker] { checker->Stop(); });
}

}  // namespace tarnwick::base
