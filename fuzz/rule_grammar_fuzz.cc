// Rule strings from anywhere: a string the grammar accepts has a canonical form
// that parses again to the same sub-rules, and whose own canonical form is itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rule/rule_grammar.h"

using tarnwick::rule::CanonicalRuleString;
using tarnwick::rule::createSubRuleListFromConfigure;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = createSubRuleListFromConfigure(text);
  if (!first.ok()) return 0;
  const auto& p = *first;
  std::string canonical = CanonicalRuleString(p.RelayType, p.ListenIP, p.ListenPorts, p.TargetIP,
                                              p.TargetPorts, p.BalanceTargetAddressList);
  auto second = createSubRuleListFromConfigure(canonical);
  if (!second.ok() || second->SubRuleList != p.SubRuleList) abort();
  const auto& q = *second;
  if (CanonicalRuleString(q.RelayType, q.ListenIP, q.ListenPorts, q.TargetIP, q.TargetPorts,
                          q.BalanceTargetAddressList) != canonical)
    abort();
  return 0;
}
