#include "rule/relay_rule.h"

#include "core/log.h"

namespace tarnwick::rule {

std::string RelayRule::CreateMainConfigure() const {
  return CanonicalRuleString(RelayType, ListenIP, ListenPorts, TargetIP, TargetPorts,
                             BalanceTargetAddressList);
}

void RelayRule::Enable() {
  IsEnable = true;
  started_ = true;
  if (!proxyList) return;
  for (const auto& p : *proxyList) p->StartProxy();
}

void RelayRule::Disable() {
  IsEnable = false;
  started_ = false;
  if (!proxyList) return;
  for (const auto& p : *proxyList) p->StopProxy();
}

int64_t RelayRule::GetProxyCount() const {
  return proxyList ? static_cast<int64_t>(proxyList->size()) : 0;
}

core::Result<RelayRule> CreateRuleByConfigureAndOptions(std::string_view name,
                                                        std::string_view configure,
                                                        const RelayRuleOptions& options) {
  auto parsed = createSubRuleListFromConfigure(configure);
  if (!parsed.ok()) return parsed.error();

  RelayRule r;
  r.Options = options;
  r.RelayType = std::move(parsed->RelayType);
  r.ListenIP = std::move(parsed->ListenIP);
  r.ListenPorts = std::move(parsed->ListenPorts);
  r.TargetIP = std::move(parsed->TargetIP);
  r.TargetPorts = std::move(parsed->TargetPorts);
  r.BalanceTargetAddressList = std::move(parsed->BalanceTargetAddressList);
  if (!parsed->SubRuleList.empty()) r.SubRuleList = std::move(parsed->SubRuleList);
  r.MainConfigure = r.CreateMainConfigure();

  // The balance list never changes after parsing, so all proxies of the rule
  // share one immutable copy.
  std::shared_ptr<const std::vector<std::string>> balance;
  if (r.BalanceTargetAddressList) {
    balance = std::make_shared<const std::vector<std::string>>(*r.BalanceTargetAddressList);
  }
  r.proxyList = std::make_shared<ProxyList>();
  auto add = [&](core::Result<std::shared_ptr<base::Proxy>> p) {
    if (!p.ok()) {
      core::LogErrorf("CreateProxy error:%s", p.error());
      return;
    }
    (*p)->SetFromRule(r.MainConfigure);
    r.proxyList->push_back(std::move(*p));
  };
  if (r.SubRuleList) {
    for (const auto& sub : *r.SubRuleList) {
      const std::vector<int> none;
      const auto& listen = sub.ListenPorts ? *sub.ListenPorts : none;
      if (balance) {
        for (int port : listen) {
          add(base::CreateProxy(sub.ProxyType, sub.BindIP, "", balance, port, 0, r.Options));
        }
        continue;
      }
      const auto& target = sub.TargetPorts ? *sub.TargetPorts : none;
      for (size_t i = 0; i < listen.size() && i < target.size(); ++i) {
        add(base::CreateProxy(sub.ProxyType, sub.BindIP, sub.TargetHost, nullptr, listen[i],
                              target[i], r.Options));
      }
    }
  }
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
