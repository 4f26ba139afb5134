#include "base/udp_proxy.h"

#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>

#include "base/address.h"
#include "base/descriptors.h"
#include "base/engine.h"
#include "base/listen_group.h"
#include "base/loop_jobs.h"
#include "base/proxy_protocol.h"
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
      proxyHeader_(options.ProxyProtocolSend == kProxyProtocolV2),
      udpPackageSize_(clampPackageSize(options.UDPPackageSize)),
      idleTimeoutNanos_(std::chrono::nanoseconds(std::chrono::seconds(30)).count()),
      sweepPeriodNanos_(std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
  SetMaxConnections(options.SingleProxyMaxConnections);
  SetHealthChecks(options);
  SetCaps(options);
  if (HasBalanceList()) {
    for (const std::string& entry : *GetBalanceTargetAddressList()) {
      balanceTargets_.push_back(ParseRelayTarget(GetProxyType(), entry));
    }
  } else {
    target_ = ParseRelayTarget(GetProxyType(), JoinHostPort(GetTargetIP(), GetTargetPort()));
  }
}

UDPProxy::~UDPProxy() = default;

const RelayTarget* UDPProxy::nextTarget() {
  if (!HasBalanceList()) return &target_;
  // The round-robin entry, or the first live one after it.
  const auto i = Health()->Pick(NextTargetIndex());
  if (!i) {
    Health()->NoteAllDown();
    return nullptr;
  }
  return &balanceTargets_[*i];
}

void UDPProxy::SetUDPPacketSize(int size) {
  udpPackageSize_.store(clampPackageSize(size), std::memory_order_relaxed);
}

int UDPProxy::HandlerCount() const { return Upm_ ? ProcessorCount() : 1; }

int UDPProxy::ListeningPort() const {
  core::MutexLock lock(listenConnMutex_);
  return boundPort_;
}

int UDPProxy::ListenSocketCount() const {
  core::MutexLock lock(listenConnMutex_);
  return static_cast<int>(workers_.size());
}

std::string UDPProxy::GetStatus() const {
  core::MutexLock lock(listenConnMutex_);
  return workers_.empty() ? "stopped" : "running";
}

void UDPProxy::SetIdleTiming(std::chrono::nanoseconds idle,
                             std::chrono::nanoseconds sweepPeriod) {
  idleTimeoutNanos_.store(idle.count(), std::memory_order_relaxed);
  sweepPeriodNanos_.store(sweepPeriod.count(), std::memory_order_relaxed);
}

void UDPProxy::StartProxy() {
  core::MutexLock lock(listenConnMutex_);
  if (!workers_.empty()) return;

  auto resolved = ResolveAddress(GetProxyType(), GetListentAddress(), true);
  if (!resolved.ok()) {
    SetLastStartError(resolved.error().Message());
    core::LogErrorf("Cannot start proxy[%s]:%s", GetKey(), resolved.error());
    return;
  }

  // Performance mode: one socket per handler, each on a loop of its own, as
  // many as the listening group takes; the kernel spreads clients over them
  // by address, so a client stays with one socket.
  const int handlers = HandlerCount();
  const int loops = Engine::ThreadCount();
  const int sockets = handlers > 1 ? ListenGroupSize(std::min(handlers, loops)) : 1;
  const int64_t perSocket = static_cast<int64_t>(kUDPSocketBufferBytes) * handlers / sockets;
  const int bufferBytes = static_cast<int>(std::min<int64_t>(perSocket, INT32_MAX / 2));

  auto group = OpenListenGroup(GetProxyType(), GetListentAddress(), *resolved, sockets, SOCK_DGRAM,
                               [bufferBytes](int fd) { SetUDPSocketBuffers(fd, bufferBytes); });
  if (!group.ok()) {
    NoteStartFailure(group.error());
    return;
  }

  UDPWorkerConfig config;
  config.packageSize = GetUDPPacketSize();
  config.shortMode = ReadFromTargetOnce();
  config.proxyHeader = proxyHeader_;
  config.idleTimeout = std::chrono::nanoseconds(idleTimeoutNanos_.load(std::memory_order_relaxed));
  config.sweepPeriod = std::chrono::nanoseconds(sweepPeriodNanos_.load(std::memory_order_relaxed));
  // The kernel spreads clients over the sockets by address: each worker
  // keeps an equal share of the limit, so the proxy never holds more.
  config.maxMappings = std::max<int64_t>(1, GetMaxConnections() / static_cast<int64_t>(group->fds.size()));
  // All or nothing: a worker that cannot be made or started leaves no
  // socket of the group behind (one the kernel would still send clients to).
  const unsigned first = nextFirstLoop.fetch_add(static_cast<unsigned>(sockets));
  std::vector<std::shared_ptr<UDPWorker>> made;
  std::string error;
  int errorCode = 0;  // the errno behind `error`, when a call failed
  size_t i = 0;
  for (; i < group->fds.size(); ++i) {
    const int loop = static_cast<int>((first + i) % static_cast<unsigned>(loops));
    auto w = UDPWorker::Create(shared_from_this(), loop, group->fds[i], config);
    if (!w.ok()) {
      error = w.error().Message();
      errorCode = w.error().Code();
      break;
    }
    made.push_back(std::move(*w));
  }
  for (size_t j = i + 1; j < group->fds.size(); ++j) ::close(group->fds[j]);  // never handed over
  // Each worker joins its loop on that loop (a loop that never answers
  // leaves its results to a state that outlives this call).
  struct Joined {
    std::mutex mutex;  // guards started, error, errorCode
    std::vector<std::shared_ptr<UDPWorker>> started;
    std::string error;
    int errorCode = 0;
  };
  auto joined = std::make_shared<Joined>();
  if (error.empty()) {
    std::vector<LoopJob> jobs;
    for (auto& w : made) {
      jobs.push_back({&w->Loop(), [joined, w] {
                        auto r = w->Start();
                        std::lock_guard resultLock(joined->mutex);
                        if (r.ok()) {
                          joined->started.push_back(w);
                        } else if (joined->error.empty()) {
                          joined->error = r.error().Message();
                          joined->errorCode = r.error().Code();
                        }
                      }});
    }
    const bool answered = RunOnLoops(std::move(jobs), std::chrono::steady_clock::now() + kStopWait);
    std::lock_guard resultLock(joined->mutex);
    error = !answered && joined->error.empty() ? "the relay loops did not answer" : joined->error;
    errorCode = joined->errorCode;
  }
  std::vector<std::shared_ptr<UDPWorker>> started;
  {
    std::lock_guard resultLock(joined->mutex);
    started = joined->started;
  }
  if (!error.empty()) {
    closeWorkers(std::move(started));
    NoteStartFailure(core::Error(errorCode, core::Sprintf("listen %s %s: %s", GetProxyType(),
                                                          GetListentAddress(), error)));
    return;  // the workers never started close with `made`
  }
  NoteStartedWithDescriptors();
  workers_ = std::move(made);
  boundPort_ = group->port;
  SetLastStartError("");
  core::Logf("[proxy][start][%s]", String());
  BeginHealthChecks(balanceTargets_, true);
}

void UDPProxy::closeWorkers(std::vector<std::shared_ptr<UDPWorker>> workers) {
  // Each worker closes its sockets on its own loop; the port is free once
  // all have.
  std::vector<LoopJob> jobs;
  for (auto& w : workers) jobs.push_back({&w->Loop(), [w] { w->Close(); }});
  RunOnLoops(std::move(jobs), std::chrono::steady_clock::now() + kStopWait);
}

void UDPProxy::StopProxy() {
  core::MutexLock lock(listenConnMutex_);
  std::vector<std::shared_ptr<UDPWorker>> workers = std::move(workers_);
  workers_.clear();
  boundPort_ = 0;
  EndHealthChecks();
  closeWorkers(std::move(workers));
  evictFold_.Flush();
  limitFold_.Flush();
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
