#include "base/proxy.h"

#include "base/globals.h"
#include "base/health_check.h"
#include "base/listen_group.h"
#include "base/proxy_header_reader.h"
#include "base/tcp_proxy.h"
#include "base/udp_factory.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {

std::string BaseProxyConf::FromRule() const {
  core::MutexLock lock(fromRuleMutex_);
  return fromRule_;
}

void BaseProxyConf::SetFromRule(std::string rule) {
  core::MutexLock lock(fromRuleMutex_);
  fromRule_ = std::move(rule);
}

std::string BaseProxyConf::GetLastStartError() const {
  core::MutexLock lock(fromRuleMutex_);
  return lastStartError_;
}

void BaseProxyConf::SetLastStartError(std::string text) {
  core::MutexLock lock(fromRuleMutex_);
  lastStartError_ = std::move(text);
}

void TCPUDPProxyCommonConf::NoteStartFailure(const core::Error& error) {
  SetLastStartError(error.Message());
  LogStartFailure(GetListentAddress(), String(), error);
}

TCPUDPProxyCommonConf::TCPUDPProxyCommonConf(std::string proxyType, std::string listenIP,
                                             std::string targetIP,
                                             TargetList balanceTargetAddressList, int listenPort,
                                             int targetPort, std::string safeMode)
    : BaseProxyConf(std::move(proxyType)),
      listenIP_(std::move(listenIP)),
      listenPort_(listenPort),
      targetIP_(std::move(targetIP)),
      targetPort_(targetPort),
      balanceTargetAddressList_(std::move(balanceTargetAddressList)),
      safeMode_(std::move(safeMode)),
      figures_(HasBalanceList() ? balanceTargetAddressList_->size() : 1) {
  key_ = ProxyKey(ProxyType_, listenIP_, listenPort_);
  listentAddress_ = JoinHostPort(listenIP_, listenPort_);
  targetAddress_ = JoinHostPort(targetIP_, targetPort_);
  if (HasBalanceList()) {
    string_ = core::Sprintf("%s@%s ===> %v", ProxyType_, listentAddress_, *balanceTargetAddressList_);
    health_ = std::make_shared<TargetHealth>(string_, *balanceTargetAddressList_, HealthCheckConf{});
  } else {
    string_ = core::Sprintf("%s@%s ===> %s", ProxyType_, listentAddress_, targetAddress_);
  }
}

const std::string& TCPUDPProxyCommonConf::TargetText(size_t i) const {
  return HasBalanceList() ? (*balanceTargetAddressList_)[i] : targetAddress_;
}

void TCPUDPProxyCommonConf::SetHealthChecks(const RelayRuleOptions& options) {
  HealthCheckConf conf = HealthCheckConfOf(options);
  if (!health_ || !conf.Active()) return;
  health_ = std::make_shared<TargetHealth>(string_, *balanceTargetAddressList_, std::move(conf));
}

std::vector<TargetState> TCPUDPProxyCommonConf::GetTargetStates() const {
  if (!health_) return {};
  return health_->States();
}

void TCPUDPProxyCommonConf::BeginHealthChecks(const std::vector<RelayTarget>& targets, bool udp) {
  if (!health_ || !health_->Conf().Active()) return;
  core::MutexLock lock(checkerMutex_);
  if (checker_) return;
  checker_ = StartHealthChecks(health_, targets, udp, udp ? ProxyType_ : "tcp");
}

void TCPUDPProxyCommonConf::EndHealthChecks() {
  if (health_) health_->Flush();
  core::MutexLock lock(checkerMutex_);
  StopHealthChecks(checker_);
  checker_.reset();
}

bool TCPUDPProxyCommonConf::SafeCheck(std::string_view remoteAddress) const {
  std::string host, port;
  if (!SplitHostPort(remoteAddress, host, port)) host.clear();
  return RunSafeCheck(safeMode_, host);
}

void TCPUDPProxyCommonConf::AddCurrentConnections(int64_t n) {
  CurrentConnectionsCount.fetch_add(n, std::memory_order_relaxed);
  globalCurrentConnections.fetch_add(n, std::memory_order_relaxed);
}

bool TCPUDPProxyCommonConf::CheckConnections() const {
  return globalCurrentConnections.load(std::memory_order_relaxed) <
             globalMaxConnections.load(std::memory_order_relaxed) &&
         CurrentConnectionsCount.load(std::memory_order_relaxed) <
             SingleProxyMaxConnections.load(std::memory_order_relaxed);
}

void TCPUDPProxyCommonConf::PrintConnectionsInfo() const {
  core::Logf("[%s]当前连接数:[%d],单代理最大连接数限制[%d],全局最大连接数限制[%d]\n", key_,
             CurrentConnectionsCount.load(std::memory_order_relaxed),
             SingleProxyMaxConnections.load(std::memory_order_relaxed),
             globalMaxConnections.load(std::memory_order_relaxed));
}

size_t TCPUDPProxyCommonConf::NextTargetIndex() {
  if (!HasBalanceList()) return 0;
  core::MutexLock lock(targetBalanceIndexMutex_);
  const size_t i = static_cast<size_t>(targetBalanceIndex_ % static_cast<int64_t>(balanceTargetAddressList_->size()));
  ++targetBalanceIndex_;
  return i;
}

std::string TCPUDPProxyCommonConf::GetTargetAddress() {
  if (!HasBalanceList()) return targetAddress_;
  return (*balanceTargetAddressList_)[NextTargetIndex()];
}

void TCPUDPProxyCommonConf::SetCaps(const RelayRuleOptions& options) {
  const int64_t rates[2] = {options.CapInBytesPerSecond, options.CapOutBytesPerSecond};
  for (int i = 0; i < 2; ++i) caps_[i] = rates[i] > 0 ? std::make_shared<RateCap>(rates[i]) : nullptr;
  capPerConnection_ = options.CapPerConnection;
}

void TCPUDPProxyCommonConf::SetMaxConnections(int64_t n) {
  SingleProxyMaxConnections.store(n <= 0 ? kDefaultSingleProxyMaxConnections : n,
                                  std::memory_order_relaxed);
}

std::string ProxyKey(std::string_view proxyType, std::string_view listenIP, int listenPort) {
  return core::Sprintf("%s@%s:%d", proxyType, listenIP, listenPort);
}

core::Result<std::shared_ptr<Proxy>> CreateProxy(
    const std::string& proxyType, const std::string& listenIP, const std::string& targetIP,
    std::shared_ptr<const std::vector<std::string>> balanceTargetAddressList, int listenPort,
    int targetPort, const RelayRuleOptions& options) {
  if (proxyType.starts_with("tcp")) {
    auto p = std::make_shared<TCPProxy>(proxyType, listenIP, targetIP,
                                        std::move(balanceTargetAddressList), listenPort,
                                        targetPort, options.SafeMode);
    p->SetMaxConnections(options.SingleProxyMaxConnections);
    p->SetHealthChecks(options);
    auto pp = TCPProxyProtocolFor(options);
    if (!pp.ok()) return pp.error();
    if (*pp) p->SetProxyProtocol(std::move(*pp));
    p->SetCaps(options);
    return std::shared_ptr<Proxy>(std::move(p));
  }
  if (proxyType.starts_with("udp")) {
    return CreateUDPProxy(proxyType, listenIP, targetIP, std::move(balanceTargetAddressList),
                          listenPort, targetPort, options);
  }
  return core::Errorf("未支持的类型:%s", proxyType);
}

}  // namespace tarnwick::base
