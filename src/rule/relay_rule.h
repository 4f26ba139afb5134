// A relay rule: one rule string, its sub-rules and the proxies built from
// them. A plain record; copies share the proxy list. A rule in the global
// rule list is guarded by that list's lock; one outside it belongs to its
// caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/proxy.h"
#include "base/relay_rule_options.h"
#include "core/jsonrec_fields.h"
#include "core/result.h"
#include "rule/rule_grammar.h"

namespace tarnwick::rule {

using RelayRuleOptions = base::RelayRuleOptions;
using ProxyList = std::vector<std::shared_ptr<base::Proxy>>;

// Origins of a rule (RelayRule::From). Command-line rules are never written
// to the configuration file; the admin interface sends an origin of its own.
inline constexpr std::string_view kFromCmd = "cmd";
inline constexpr std::string_view kFromConfigureFile = "configureFile";

struct RelayRule {
  std::string Name;           // empty for command-line rules
  std::string MainConfigure;  // canonical rule string: the rule's key
  std::string RelayType;
  std::string ListenIP;
  std::string ListenPorts;
  std::string TargetIP;
  std::string TargetPorts;
  std::optional<std::vector<std::string>> BalanceTargetAddressList;  // balance form only
  RelayRuleOptions Options;
  std::optional<std::vector<SubRelayRule>> SubRuleList;
  std::string From;  // kFromCmd, kFromConfigureFile or what the admin interface sent
  bool IsEnable = false;
  // Shared by every copy of the record; null when the rule has no proxies list.
  // Empty until the rule is first enabled: a rule that is switched off costs
  // its record and nothing in the relay engine. Once built, the proxies stay
  // with the rule (and their counters with them) while it is switched off.
  std::shared_ptr<ProxyList> proxyList;

  // The canonical rule string of RelayType, ListenIP, ListenPorts, TargetIP,
  // TargetPorts and BalanceTargetAddressList.
  std::string CreateMainConfigure() const;
  // Sets IsEnable, builds the proxies on the first call and starts every
  // proxy in list order.
  void Enable();
  // Clears IsEnable and stops every proxy in list order.
  void Disable();
  // The proxies in the list, or before they are built, those Enable builds.
  int64_t GetProxyCount() const;
  // Builds the proxies, stopped, into the shared list unless they are there
  // already; Enable does it first.
  void BuildProxies();

  // One proxy of the rule as its sub-rules describe it, in proxy-list order.
  struct ProxyPlan {
    const std::string& proxyType;
    const std::string& listenIP;
    const std::string& targetHost;  // empty in the balance form
    int listenPort;
    int targetPort;  // 0 in the balance form
  };
  // Calls `f` for every proxy the rule has or would have, whether built or not.
  void ForEachProxyPlan(const std::function<void(const ProxyPlan&)>& f) const;
  // Whether Enable has asked the proxies to start since the last Disable.
  // A rule read from the configuration file can be marked enabled without
  // having started; the start-up proxy count looks at this instead.
  bool Started() const { return started_; }

  // Drops what parsing MainConfigure gives again (RelayType, the listen and
  // target texts, the balance list, the sub-rules), when it gives exactly
  // these values: the form in which the rule list keeps a rule, since most
  // of a switched-off rule's memory is in those fields. Name, MainConfigure,
  // Options, From, IsEnable and the proxies stay. False when the rule string
  // would not give the fields back; the record is then left whole.
  bool Compact();
  bool IsCompact() const { return compact_; }
  // The whole record: a copy, with a compact record's fields parsed again.
  RelayRule Expanded() const;

 private:
  bool started_ = false;
  bool compact_ = false;
};

constexpr auto JsonFields(const RelayRule*) {
  using R = RelayRule;
  namespace jr = core::jsonrec;
  return std::tuple{
      jr::Field{"Name", &R::Name},
      jr::Field{"Mainconfigure", &R::MainConfigure},
      jr::Field{"RelayType", &R::RelayType},
      jr::Field{"ListenIP", &R::ListenIP},
      jr::Field{"ListenPorts", &R::ListenPorts},
      jr::Field{"TargetIP", &R::TargetIP},
      jr::Field{"TargetPorts", &R::TargetPorts},
      jr::Field{"BalanceTargetAddressList", &R::BalanceTargetAddressList},
      jr::Field{"Options", &R::Options},
      jr::Field{"SubRuleList", &R::SubRuleList},
      jr::Field{"From", &R::From},
      jr::Field{"Enable", &R::IsEnable},
  };
}

// Parses the rule string; the proxies are built (stopped) when the rule is
// first enabled. The rule is not enabled and not in any list; From is empty.
// A proxy the relay engine refuses is logged then and left out.
core::Result<RelayRule> CreateRuleByConfigureAndOptions(std::string_view name,
                                                        std::string_view configure,
                                                        const RelayRuleOptions& options);

// All command-line rules with the same options, Name empty and From kFromCmd;
// the first malformed string fails the whole list.
core::Result<std::vector<RelayRule>> GetRelayRulesFromCMD(const std::vector<std::string>& rules,
                                                          const RelayRuleOptions& options);

}  // namespace tarnwick::rule
