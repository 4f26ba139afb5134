// The proxy contract every relay (TCP, UDP) implements, the state TCP and UDP
// proxies share, and the factory that builds a proxy from a sub-rule. All
// methods may be called from any thread: the identity fields are fixed at
// construction, counters are 64-bit atomics, the balance position has its
// own mutex and the owning rule's text is guarded by fromRuleMutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/rate_limit.h"
#include "base/relay_figures.h"
#include "base/relay_rule_options.h"
#include "base/target_health.h"
#include "base/target_lookup.h"
#include "core/host_port.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {

class HealthChecker;

class Proxy {
 public:
  virtual ~Proxy() = default;

  virtual std::string FromRule() const = 0;
  virtual int64_t GetCurrentConnections() const = 0;
  virtual const std::string& GetKey() const = 0;
  virtual const std::string& GetListenIP() const = 0;
  virtual int GetListenPort() const = 0;
  virtual const std::string& GetProxyType() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual int64_t GetTrafficIn() const = 0;
  virtual int64_t GetTrafficOut() const = 0;
  virtual void ReceiveDataCallback(int64_t n) = 0;
  // Admission of a client address text ("ip:port", IPv6 in brackets).
  virtual bool SafeCheck(std::string_view remoteAddress) const = 0;
  virtual void SendDataCallback(int64_t n) = 0;
  virtual void SetFromRule(std::string rule) = 0;
  // Returns once the listener is open, or has failed and the failure is
  // logged. Starting a started proxy changes nothing.
  virtual void StartProxy() = 0;
  // Returns once the port is free and the proxy's connections are closed.
  // Stopping a stopped proxy changes nothing beyond its log line.
  virtual void StopProxy() = 0;
  virtual const std::string& String() const = 0;
  // Why the last start failed, for the admin listing; empty after a start
  // that worked and before any start.
  virtual std::string GetLastStartError() const { return ""; }
  // Traffic quota of the owning rule: while closed, new clients (TCP
  // connections, UDP client mappings) are refused and counted. Set off the
  // relay's path (rule/quota.h); the relay only loads the flag.
  virtual void SetQuotaClosed(bool /*closed*/) {}
  virtual bool QuotaClosed() const { return false; }
  // New clients refused because the quota was used up.
  virtual int64_t GetQuotaRefused() const { return 0; }
  // Each balance target's state (up or down, last change); empty for a
  // proxy with a single target.
  virtual std::vector<TargetState> GetTargetStates() const { return {}; }
};

// Identity and traffic counters of a proxy. Counters only grow.
class BaseProxyConf : public Proxy {
 public:
  std::string FromRule() const override;
  const std::string& GetKey() const override { return key_; }
  const std::string& GetProxyType() const override { return ProxyType_; }
  int64_t GetTrafficIn() const override { return TrafficIn.load(std::memory_order_relaxed); }
  int64_t GetTrafficOut() const override { return TrafficOut.load(std::memory_order_relaxed); }
  void ReceiveDataCallback(int64_t n) override { TrafficIn.fetch_add(n, std::memory_order_relaxed); }
  void SendDataCallback(int64_t n) override { TrafficOut.fetch_add(n, std::memory_order_relaxed); }
  void SetFromRule(std::string rule) override;
  std::string GetLastStartError() const override;
  void SetLastStartError(std::string text);
  void SetQuotaClosed(bool closed) override { quotaClosed_.store(closed, std::memory_order_relaxed); }
  bool QuotaClosed() const override { return quotaClosed_.load(std::memory_order_relaxed); }
  int64_t GetQuotaRefused() const override { return quotaRefused_.load(std::memory_order_relaxed); }
  // At admission: true (and the refusal counted) while the quota is closed.
  bool RefuseForQuota() {
    if (!quotaClosed_.load(std::memory_order_relaxed)) return false;
    quotaRefused_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Each counter on its own cache line: connections on every event loop add
  // to them as bytes pass.
  alignas(64) std::atomic<int64_t> TrafficIn{0};
  alignas(64) std::atomic<int64_t> TrafficOut{0};

 protected:
  explicit BaseProxyConf(std::string proxyType) : ProxyType_(std::move(proxyType)) {}

  std::string key_;        // set once by the constructor of the derived record
  const std::string ProxyType_;

 private:
  mutable core::Mutex fromRuleMutex_;
  std::string fromRule_ GUARDED_BY(fromRuleMutex_);
  std::string lastStartError_ GUARDED_BY(fromRuleMutex_);
  std::atomic<bool> quotaClosed_{false};
  std::atomic<int64_t> quotaRefused_{0};
};

// State shared by the TCP and UDP proxies: addresses, balance list, safe
// mode, connection count and limit.
class TCPUDPProxyCommonConf : public BaseProxyConf {
 public:
  using TargetList = std::shared_ptr<const std::vector<std::string>>;

  int64_t GetCurrentConnections() const override {
    return CurrentConnectionsCount.load(std::memory_order_relaxed);
  }
  const std::string& GetListenIP() const override { return listenIP_; }
  int GetListenPort() const override { return listenPort_; }
  bool SafeCheck(std::string_view remoteAddress) const override;
  const std::string& String() const override { return string_; }

  // n is 1 or -1: moves this proxy's count and the process-wide count.
  void AddCurrentConnections(int64_t n);
  // Moves this proxy's count only, for a connection whose share of the
  // process-wide count was taken by AcquireGlobalConnections (udp_reclaim.h).
  void AddProxyConnections(int64_t n) { CurrentConnectionsCount.fetch_add(n, std::memory_order_relaxed); }
  // True when both the process-wide and this proxy's limit leave room.
  bool CheckConnections() const;
  void PrintConnectionsInfo() const;
  // "ip:port", "[ipv6]:port" or ":port" (all interfaces).
  const std::string& GetListentAddress() const { return listentAddress_; }
  // Logs why a start failed (the same line for TCP and UDP) and keeps the
  // text for the admin listing.
  void NoteStartFailure(const core::Error& error);
  // Active checks, when the rule asks for them: begun by a start that
  // worked, ended by the stop (both under the derived proxy's start/stop
  // mutex). udp: probes instead of connects.
  void BeginHealthChecks(const std::vector<RelayTarget>& targets, bool udp);
  void EndHealthChecks();
  // The single target, or the next balance entry (round robin: every call
  // advances the position).
  std::string GetTargetAddress();
  // Index of the next balance entry (advances the position); 0 without a
  // balance list. Lets a relay use a pre-parsed form of the entry.
  size_t NextTargetIndex();
  // n <= 0 means 256.
  void SetMaxConnections(int64_t n);
  int64_t GetMaxConnections() const { return SingleProxyMaxConnections.load(std::memory_order_relaxed); }

  const std::string& GetTargetIP() const { return targetIP_; }
  int GetTargetPort() const { return targetPort_; }
  const std::string& GetSafeMode() const { return safeMode_; }
  // Null or empty for a single target.
  const TargetList& GetBalanceTargetAddressList() const { return balanceTargetAddressList_; }
  bool HasBalanceList() const { return balanceTargetAddressList_ && !balanceTargetAddressList_->empty(); }

  // Refusals, dial results and UDP drops for the metrics page.
  RelayFigures& Figures() { return figures_; }
  const RelayFigures& Figures() const { return figures_; }
  // The target text of dial record i ("host:port" as the rule gives it).
  const std::string& TargetText(size_t i) const;
  // Balance proxies only, null otherwise; set up by the constructor and
  // given the rule's active checks by CreateProxy, before any start.
  TargetHealth* Health() const { return health_.get(); }
  void SetHealthChecks(const RelayRuleOptions& options);
  // Bandwidth caps of the rule, before any start.
  void SetCaps(const RelayRuleOptions& options);
  // The cap of direction i (0 in, 1 out), null when none; with
  // CapPerEachConnection the rate of each connection's own bucket.
  RateCap* Cap(int i) const { return caps_[i].get(); }
  bool CapPerEachConnection() const { return capPerConnection_; }
  // A datagram of n bytes in direction i: true (and the drop counted) when
  // it is over the cap.
  bool OverCap(int i, size_t n) {
    RateCap* c = caps_[i].get();
    if (c == nullptr || c->TakeAll(n, RateCap::NowNs())) return false;
    figures_.NoteUDPDrop(UDPDrop::kCap);
    return true;
  }
  std::vector<TargetState> GetTargetStates() const override;

  alignas(64) std::atomic<int64_t> CurrentConnectionsCount{0};
  std::atomic<int64_t> SingleProxyMaxConnections{0};

 protected:
  TCPUDPProxyCommonConf(std::string proxyType, std::string listenIP, std::string targetIP,
                        TargetList balanceTargetAddressList, int listenPort, int targetPort,
                        std::string safeMode);

 private:
  const std::string listenIP_;
  const int listenPort_;
  const std::string targetIP_;
  const int targetPort_;
  const TargetList balanceTargetAddressList_;
  const std::string safeMode_;
  std::string listentAddress_;  // fixed by the constructor
  std::string targetAddress_;   // fixed by the constructor (single target)
  std::string string_;          // fixed by the constructor
  RelayFigures figures_;
  std::shared_ptr<RateCap> caps_[2];
  bool capPerConnection_ = false;

  std::shared_ptr<TargetHealth> health_;
  core::Mutex checkerMutex_;
  std::shared_ptr<HealthChecker> checker_ GUARDED_BY(checkerMutex_);

  core::Mutex targetBalanceIndexMutex_;
  int64_t targetBalanceIndex_ GUARDED_BY(targetBalanceIndexMutex_) = 0;
};

inline constexpr int64_t kDefaultSingleProxyMaxConnections = 256;

// A proxy's key, "%s@%s:%d" with protocol, listen IP and listen port: what
// GetKey gives, also for a proxy not built yet.
std::string ProxyKey(std::string_view proxyType, std::string_view listenIP, int listenPort);

// "tcp*" gives a TCPProxy, "udp*" the UDPProxy of CreateUDPProxy, anything
// else the error "未支持的类型:%s". The new proxy is stopped, counters at 0.
core::Result<std::shared_ptr<Proxy>> CreateProxy(
    const std::string& proxyType, const std::string& listenIP, const std::string& targetIP,
    std::shared_ptr<const std::vector<std::string>> balanceTargetAddressList /* null = none */,
    int listenPort, int targetPort, const RelayRuleOptions& options);

// "host:port" texts are read and written one way in the whole program.
using core::JoinHostPort;
using core::SplitHostPort;

}  // namespace tarnwick::base
