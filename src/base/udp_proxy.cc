#include "base/udp_proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <latch>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/address.h"
#include "base/engine.h"
#include "base/udp_factory.h"
#include "base/udp_worker.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;

int clampPackageSize(int size) {
  if (size < 1) return kDefaultUDPPackageSize;
  if (size > kMaxUDPPackageSize) return kMaxUDPPackageSize;
  return size;
}

// Spreads the listening sockets of successive performance-mode proxies over
// the loops.
std::atomic<unsigned> nextFirstLoop{0};

}  // namespace

UDPProxy::UDPProxy(std::string proxyType, std::string listenIP, std::string targetIP,
                   TargetList balanceTargetAddressList, int listenPort, int targetPort,
                   const RelayRuleOptions& options)
    : TCPUDPProxyCommonConf(std::move(proxyType), std::move(listenIP), std::move(targetIP),
                            std::move(balanceTargetAddressList), listenPort, targetPort,
                            options.SafeMode),
      Upm_(options.UDPProxyPerformanceMode),
      ShortMode_(options.UDPShortMode),
      udpPackageSize_(clampPackageSize(options.UDPPackageSize)),
      idleTimeoutNanos_(std::chrono::nanoseconds(std::chrono::seconds(30)).count()),
      sweepPeriodNanos_(std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
  if (HasBalanceList()) {
    for (const std::string& entry : *GetBalanceTargetAddressList()) {
      balanceTargets_.push_back(parseTarget(entry));
    }
  } else {
    target_ = parseTarget(JoinHostPort(GetTargetIP(), GetTargetPort()));
  }
}

UDPProxy::~UDPProxy() = default;

UDPProxy::Target UDPProxy::parseTarget(const std::string& hostport) const {
  Target t;
  std::string host, port;
  boost::asio::ip::address literal;
  if (SplitHostPort(hostport, host, port) && !host.empty() && !ParseLiteralIP(host, literal)) {
    return t;  // a host name: resolved for each new client
  }
  // Literals (and malformed texts) resolve without a lookup.
  auto r = ResolveAddress(GetProxyType(), hostport, false);
  if (!r.ok()) {
    t.error = r.error().Message();
  } else {
    t.endpoint = udp::endpoint(r->addresses.front(), r->port);
  }
  return t;
}

const UDPProxy::Target& UDPProxy::nextTarget(std::string& text) {
  if (HasBalanceList()) {
    const size_t i = NextTargetIndex();
    text = (*GetBalanceTargetAddressList())[i];
    return balanceTargets_[i];
  }
  text = GetTargetAddress();
  return target_;
}

void UDPProxy::SetUDPPacketSize(int size) {
  udpPackageSize_.store(clampPackageSize(size), std::memory_order_relaxed);
}

int UDPProxy::HandlerCount() const { return Upm_ ? ProcessorCount() : 1; }

int UDPProxy::ListeningPort() const {
  std::lock_guard lock(listenConnMutex_);
  return boundPort_;
}

int UDPProxy::ListenSocketCount() const {
  std::lock_guard lock(listenConnMutex_);
  return static_cast<int>(workers_.size());
}

std::string UDPProxy::GetStatus() const {
  std::lock_guard lock(listenConnMutex_);
  return workers_.empty() ? "stopped" : "running";
}

void UDPProxy::SetIdleTimingForTest(std::chrono::nanoseconds idle,
                                    std::chrono::nanoseconds sweepPeriod) {
  idleTimeoutNanos_.store(idle.count(), std::memory_order_relaxed);
  sweepPeriodNanos_.store(sweepPeriod.count(), std::memory_order_relaxed);
}

std::string UDPProxy::listenError(const char* op, const boost::system::error_code& ec) const {
  const std::string why = ec.category() == boost::system::system_category()
                              ? ErrnoText(ec.value())
                              : ec.message();
  return core::Sprintf("listen %s %s: %s: %s", GetProxyType(), GetListentAddress(), op, why);
}

void UDPProxy::StartProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (!workers_.empty()) return;

  auto resolved = ResolveAddress(GetProxyType(), GetListentAddress(), true);
  if (!resolved.ok()) {
    SetLastStartError(resolved.error().Message());
    core::Logf("Cannot start proxy[%s]:%s", GetKey(), resolved.error());
    return;
  }
  udp::endpoint ep(resolved->addresses.front(), resolved->port);
  const bool dualStack = resolved->dualStack;

  // One socket per handler, each on a loop of its own; the kernel spreads
  // clients over them by address, so a client stays with one socket.
  const int handlers = HandlerCount();
  const int loops = Engine::ThreadCount();
  const int sockets = std::max(1, std::min(handlers, loops));
  const int64_t perSocket = static_cast<int64_t>(kUDPSocketBufferBytes) * handlers / sockets;
  const int bufferBytes = static_cast<int>(std::min<int64_t>(perSocket, INT32_MAX / 2));

  auto fail = [&](const char* op, const boost::system::error_code& ec) {
    const std::string text = listenError(op, ec);
    SetLastStartError(text);
    if (text.find(" bind: Only one usage of each socket address") != std::string::npos) {
      core::Logf("监听IP端口[%s]已被占用,proxy[%s]启动失败", GetListentAddress(), String());
    } else {
      core::Logf("Cannot start proxy[%s]:%s", String(), text);
    }
  };
  auto openSocket = [&](udp::socket& s, bool reusePort, boost::system::error_code& ec,
                        const char*& op) {
    op = "socket";
    s.open(ep.protocol(), ec);
    if (ec) return false;
    if (ep.address().is_v6()) {
      s.set_option(net::ip::v6_only(!dualStack), ec);
      if (ec) return false;
    }
    if (reusePort) {
      const int one = 1;
      op = "setsockopt";
      if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
    op = "bind";
    s.bind(ep, ec);
    return !ec;
  };

  boost::system::error_code ec;
  const char* op = "";
  if (sockets > 1) {
    // Sockets that share a port never see one another as "in use"; a plain
    // bind first tells whether somebody else holds the port (and picks the
    // port when the listen port is 0).
    udp::socket probe(Engine::Context(0));
    if (!openSocket(probe, false, ec, op)) {
      fail(op, ec);
      return;
    }
    ep.port(probe.local_endpoint(ec).port());
    probe.close(ec);
  }

  std::vector<udp::socket> opened;
  std::vector<net::io_context*> contexts;
  const unsigned first = nextFirstLoop.fetch_add(static_cast<unsigned>(sockets));
  for (int i = 0; i < sockets; ++i) {
    net::io_context& ctx =
        sockets == 1 ? Engine::Next() : Engine::Context(static_cast<int>((first + i) % loops));
    udp::socket s(ctx);
    if (!openSocket(s, sockets > 1, ec, op)) {
      fail(op, ec);
      return;  // the sockets opened so far close here
    }
    if (ep.port() == 0) ep.port(s.local_endpoint(ec).port());
    SetUDPSocketBuffers(s.native_handle(), bufferBytes);
    opened.push_back(std::move(s));
    contexts.push_back(&ctx);
  }
  boundPort_ = ep.port();
  SetLastStartError("");
  core::Logf("[proxy][start][%s]", String());

  UDPWorkerConfig config;
  config.packageSize = GetUDPPacketSize();
  config.shortMode = ReadFromTargetOnce();
  config.idleTimeout = std::chrono::nanoseconds(idleTimeoutNanos_.load(std::memory_order_relaxed));
  config.sweepPeriod = std::chrono::nanoseconds(sweepPeriodNanos_.load(std::memory_order_relaxed));
  for (int i = 0; i < sockets; ++i) {
    workers_.push_back(
        std::make_shared<UDPWorker>(shared_from_this(), *contexts[i], std::move(opened[i]), config));
  }
  for (auto& w : workers_) w->Start();
}

void UDPProxy::StopProxy() {
  std::lock_guard lock(listenConnMutex_);
  std::vector<std::shared_ptr<UDPWorker>> workers = std::move(workers_);
  workers_.clear();
  boundPort_ = 0;
  // Each worker closes its sockets on its own loop; wait for all of them so
  // that the port is free when this returns.
  std::vector<std::shared_ptr<UDPWorker>> remote;
  for (auto& w : workers) {
    if (w->Loop().get_executor().running_in_this_thread()) {
      w->Close();
    } else {
      remote.push_back(w);
    }
  }
  if (!remote.empty()) {
    std::latch closed(static_cast<std::ptrdiff_t>(remote.size()));
    for (auto& w : remote) {
      net::post(w->Loop(), [w, &closed] {
        w->Close();
        closed.count_down();
      });
    }
    closed.wait();
  }
  core::Logf("[proxy][stop][%s]", String());
}

core::Result<std::shared_ptr<Proxy>> CreateUDPProxy(
    const std::string& proxyType, const std::string& listenIP, const std::string& targetIP,
    std::shared_ptr<const std::vector<std::string>> balanceTargetAddressList, int listenPort,
    int targetPort, const RelayRuleOptions& options) {
  auto p = std::make_shared<UDPProxy>(proxyType, listenIP, targetIP,
                                      std::move(balanceTargetAddressList), listenPort, targetPort,
                                      options);
  return std::shared_ptr<Proxy>(std::move(p));
}

}  // namespace tarnwick::base
