#include "rule/relay_rule.h"

#include "base/proxy_header_reader.h"
#include "core/log.h"
#include "rule/quota.h"

namespace tarnwick::rule {

std::string RelayRule::CreateMainConfigure() const {
  return CanonicalRuleString(RelayType, ListenIP, ListenPorts, TargetIP, TargetPorts,
                             BalanceTargetAddressList);
}

namespace {

void forEachPlan(const std::vector<SubRelayRule>& subs, bool balance,
                 const std::function<void(const RelayRule::ProxyPlan&)>& f) {
  static const std::string none;
  for (const auto& sub : subs) {
    if (!sub.ListenPorts) continue;
    const auto& listen = *sub.ListenPorts;
    if (balance) {
      for (int port : listen) f(RelayRule::ProxyPlan{sub.ProxyType, sub.BindIP, none, port, 0});
      continue;
    }
    if (!sub.TargetPorts) continue;
    const auto& target = *sub.TargetPorts;
    for (size_t i = 0; i < listen.size() && i < target.size(); ++i) {
      f(RelayRule::ProxyPlan{sub.ProxyType, sub.BindIP, sub.TargetHost, listen[i], target[i]});
    }
  }
}

// The fields a parsed rule string gives.
void fillFromParsed(ParsedRule&& parsed, RelayRule& r) {
  r.RelayType = std::move(parsed.RelayType);
  r.ListenIP = std::move(parsed.ListenIP);
  r.ListenPorts = std::move(parsed.ListenPorts);
  r.TargetIP = std::move(parsed.TargetIP);
  r.TargetPorts = std::move(parsed.TargetPorts);
  r.BalanceTargetAddressList = std::move(parsed.BalanceTargetAddressList);
  r.SubRuleList.reset();
  if (!parsed.SubRuleList.empty()) {
    r.SubRuleList = std::move(parsed.SubRuleList);
    r.SubRuleList->shrink_to_fit();
  }
}

bool fillFromRuleString(std::string_view configure, RelayRule& r) {
  auto parsed = createSubRuleListFromConfigure(configure);
  if (!parsed.ok()) return false;
  fillFromParsed(std::move(*parsed), r);
  return true;
}

// The proxies of the rule, stopped, in proxy-list order.
void buildProxies(const RelayRule& r, ProxyList& out) {
  // The balance list never changes after parsing, so all proxies of the rule
  // share one immutable copy.
  std::shared_ptr<const std::vector<std::string>> balance;
  if (r.BalanceTargetAddressList) {
    balance = std::make_shared<const std::vector<std::string>>(*r.BalanceTargetAddressList);
  }
  r.ForEachProxyPlan([&](const RelayRule::ProxyPlan& plan) {
    auto p = base::CreateProxy(plan.proxyType, plan.listenIP, plan.targetHost, balance,
                               plan.listenPort, plan.targetPort, r.Options);
    if (!p.ok()) {
      core::LogErrorf("CreateProxy error:%s", p.error());
      return;
    }
    (*p)->SetFromRule(r.MainConfigure);
    out.push_back(std::move(*p));
  });
  out.shrink_to_fit();
}

}  // namespace

void RelayRule::BuildProxies() {
  if (!proxyList) proxyList = std::make_shared<ProxyList>();
  // Built in place: every copy of the record sees the same proxies.
  if (!proxyList->empty()) return;
  if (compact_) {
    buildProxies(Expanded(), *proxyList);
  } else {
    buildProxies(*this, *proxyList);
  }
}

void RelayRule::ForEachProxyPlan(const std::function<void(const ProxyPlan&)>& f) const {
  if (!compact_) {
    if (SubRuleList) forEachPlan(*SubRuleList, BalanceTargetAddressList.has_value(), f);
    return;
  }
  auto parsed = createSubRuleListFromConfigure(MainConfigure);
  if (parsed.ok()) forEachPlan(parsed->SubRuleList, parsed->BalanceTargetAddressList.has_value(), f);
}

bool RelayRule::Compact() {
  if (compact_) return true;
  RelayRule again;
  if (!fillFromRuleString(MainConfigure, again)) return false;
  if (again.RelayType != RelayType || again.ListenIP != ListenIP ||
      again.ListenPorts != ListenPorts || again.TargetIP != TargetIP ||
      again.TargetPorts != TargetPorts ||
      again.BalanceTargetAddressList != BalanceTargetAddressList ||
      again.SubRuleList != SubRuleList) {
    return false;
  }
  RelayType = std::string();
  ListenIP = std::string();
  ListenPorts = std::string();
  TargetIP = std::string();
  TargetPorts = std::string();
  BalanceTargetAddressList.reset();
  SubRuleList.reset();
  compact_ = true;
  return true;
}

RelayRule RelayRule::Expanded() const {
  RelayRule r = *this;
  if (compact_) {
    // Compact checked that the rule string gives these fields back.
    fillFromRuleString(MainConfigure, r);
    r.compact_ = false;
  }
  return r;
}

void RelayRule::Enable() {
  IsEnable = true;
  started_ = true;
  BuildProxies();
  for (const auto& p : *proxyList) p->StartProxy();
}

void RelayRule::Disable() {
  IsEnable = false;
  started_ = false;
  if (!proxyList) return;
  for (const auto& p : *proxyList) p->StopProxy();
}

int64_t RelayRule::GetProxyCount() const {
  if (proxyList && !proxyList->empty()) return static_cast<int64_t>(proxyList->size());
  int64_t n = 0;
  ForEachProxyPlan([&](const ProxyPlan&) { ++n; });
  return n;
}

core::Result<RelayRule> CreateRuleByConfigureAndOptions(std::string_view name,
                                                        std::string_view configure,
                                                        const RelayRuleOptions& options) {
  auto parsed = createSubRuleListFromConfigure(configure);
  if (!parsed.ok()) return parsed.error();
  if (auto st = CheckQuotaOptions(options); !st.ok()) return st.error();
  // Options that no proxy could use refuse the rule as a whole.
  if (auto checked = base::CheckProxyProtocolOptions(options); !checked.ok()) {
    return checked.error();
  }

  RelayRule r;
  r.Options = options;
  fillFromParsed(std::move(*parsed), r);
  r.MainConfigure = r.CreateMainConfigure();
  r.proxyList = std::make_shared<ProxyList>();
  r.Name = std::string(name);
  return r;
}

core::Result<std::vector<RelayRule>> GetRelayRulesFromCMD(const std::vector<std::string>& rules,
                                                          const RelayRuleOptions& options) {
  std::vector<RelayRule> out;
  out.reserve(rules.size());
  for (const auto& configure : rules) {
    auto r = CreateRuleByConfigureAndOptions("", configure, options);
    if (!r.ok()) return r.error();
    r->From = kFromCmd;
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tarnwick::rule
