// The rule-string grammar: a rule string such as "tcp@:8080to192.168.1.2:80"
// becomes its protocol list, listen and target parts and one sub-rule per
// protocol, or fails with the message that names the fault. Also the
// canonical rule string that a rule is keyed by. Pure functions over their
// arguments; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/jsonrec_fields.h"
#include "core/result.h"

namespace tarnwick::rule {

// One protocol of a rule: where to listen and where to relay. Lists that the
// grammar never filled stay nullopt so that they are written as null.
struct SubRelayRule {
  std::string ProxyType;  // "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"
  std::string BindIP;     // listen IP as written; empty = all interfaces
  std::optional<std::vector<int>> ListenPorts;
  std::string TargetHost;  // empty in the balance form
  std::optional<std::vector<int>> TargetPorts;  // paired with ListenPorts by position
  std::optional<std::vector<std::string>> BalanceTargetAddressAddress;  // balance form only

  bool operator==(const SubRelayRule&) const = default;
};

constexpr auto JsonFields(const SubRelayRule*) {
  using R = SubRelayRule;
  namespace jr = core::jsonrec;
  return std::tuple{
      jr::Field{"ProxyType", &R::ProxyType},
      jr::Field{"BindIP", &R::BindIP},
      jr::Field{"ListenPorts", &R::ListenPorts},
      jr::Field{"TargetHost", &R::TargetHost},
      jr::Field{"TargetPorts", &R::TargetPorts},
      jr::Field{"BalanceTargetAddressAddress", &R::BalanceTargetAddressAddress},
  };
}

// What a rule string says, before any proxy exists.
struct ParsedRule {
  std::string RelayType;  // protocol list joined with ","
  std::string ListenIP;
  std::string ListenPorts;  // ports texts as written (one may be the other's copy)
  std::string TargetIP;
  std::string TargetPorts;
  std::optional<std::vector<std::string>> BalanceTargetAddressList;
  std::vector<SubRelayRule> SubRuleList;
};

core::Result<ParsedRule> createSubRuleListFromConfigure(std::string_view rule);

// The canonical rule string of these rule fields; parsing it gives the same
// sub-rules again. A bare IPv6 target is always followed by its ports (or by
// an empty ports text when the ports text holds a ","), since "to::1" would
// read the last group of the address as the port.
std::string CanonicalRuleString(std::string_view relayType, std::string_view listenIP,
                                std::string_view listenPorts, std::string_view targetIP,
                                std::string_view targetPorts,
                                const std::optional<std::vector<std::string>>& balance);

// The steps of the grammar, for the parser and its tests.
core::Result<std::vector<std::string>> getProxyTypeList(std::string_view text);
core::Result<std::vector<int>> portsStrToIList(std::string_view text);
core::Result<int> portStrToi(std::string_view text);

}  // namespace tarnwick::rule
