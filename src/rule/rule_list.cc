#include "rule/rule_list.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/globals.h"
#include "config/store.h"
#include "core/format.h"

namespace tarnwick::rule {
namespace {

// Guards globalRuleList and every record in it.
std::shared_mutex globalRuleListMutex;
// Absent until the first rule is added; every operation reads absent as empty.
std::optional<std::vector<RelayRule>> globalRuleList;

// File entries the grammar refused at start, each written back as it was in
// front of the rule that followed it in the list (`before`: that rule's
// index, the list's size for the end). Guarded by globalRuleListMutex.
struct RefusedEntry {
  size_t before = 0;
  config::ConfigureRelayRule entry;
};
std::vector<RefusedEntry> refusedEntries;

std::vector<RelayRule>::iterator findRule(const std::string& key) {
  return std::find_if(globalRuleList->begin(), globalRuleList->end(),
                      [&](const RelayRule& r) { return r.MainConfigure == key; });
}

// Writes every rule not from the command line to the configuration file.
// Callers hold globalRuleListMutex exclusively.
core::Status syncRuleListToConfigure() {
  std::vector<config::ConfigureRelayRule> entries;
  auto refused = refusedEntries.begin();
  const size_t n = globalRuleList ? globalRuleList->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    for (; refused != refusedEntries.end() && refused->before <= i; ++refused) {
      entries.push_back(refused->entry);
    }
    const RelayRule& r = (*globalRuleList)[i];
    if (r.From == kFromCmd) continue;
    config::ConfigureRelayRule e;
    e.Name = r.Name;
    e.Configurestr = r.MainConfigure;
    e.Enable = r.IsEnable;
    e.Options = r.Options;
    entries.push_back(std::move(e));
  }
  for (; refused != refusedEntries.end(); ++refused) entries.push_back(refused->entry);
  config::SetConfigRuleList(std::move(entries));
  return config::Save();
}

core::Result<SwitchedRule> switchRule(const std::string& key, bool enable) {
  std::unique_lock lock(globalRuleListMutex);
  auto it = globalRuleList ? findRule(key) : std::vector<RelayRule>::iterator{};
  if (!globalRuleList || it == globalRuleList->end()) {
    return core::Errorf(enable ? "规则[%s]不存在,开启失败" : "规则[%s]不存在,停用失败", key);
  }
  if (enable) {
    it->Enable();
  } else {
    it->Disable();
  }
  SwitchedRule out;
  static_cast<RelayRule&>(out) = *it;
  out.Saved = syncRuleListToConfigure().ok();
  return out;
}

}  // namespace

RuleAddResult AddRuleToGlobalRuleList(bool syncConfigure, const std::vector<RelayRule>& rules) {
  std::unique_lock lock(globalRuleListMutex);
  if (!globalRuleList) globalRuleList.emplace();
  RuleAddResult out;
  for (const auto& r : rules) {
    if (findRule(r.MainConfigure) != globalRuleList->end()) {
      out.Duplicates = core::Sprintf("%s\n\t规则[%s]已存在,不再重复加入规则列表", out.Duplicates,
                                     r.MainConfigure);
      continue;
    }
    globalRuleList->push_back(r);
    if (syncConfigure && r.From != kFromCmd) {
      // One written rule ends the call: the admin interface adds one at a time.
      return RuleAddResult{.Duplicates = {}, .SaveStatus = syncRuleListToConfigure()};
    }
  }
  return out;
}

core::Result<bool> AlterRuleInGlobalRuleListByKey(const std::string& oldKey, const RelayRule& rule) {
  std::unique_lock lock(globalRuleListMutex);
  auto it = globalRuleList ? findRule(oldKey) : std::vector<RelayRule>::iterator{};
  if (!globalRuleList || it == globalRuleList->end()) {
    return core::Errorf("修改转发规则失败,规则[%s]不存在", oldKey);
  }
  it->Disable();
  *it = rule;
  return syncRuleListToConfigure().ok();
}

core::Result<bool> DeleteGlobalRuleByKey(const std::string& key) {
  std::unique_lock lock(globalRuleListMutex);
  if (!globalRuleList) return true;
  auto it = findRule(key);
  if (it == globalRuleList->end()) return core::Errorf("relayRule[%s]no found,delete failed", key);
  const size_t index = static_cast<size_t>(it - globalRuleList->begin());
  for (auto& e : refusedEntries) {
    if (e.before > index) --e.before;
  }
  globalRuleList->erase(it);
  return syncRuleListToConfigure().ok();
}

core::Result<SwitchedRule> EnableRelayRuleByKey(const std::string& key) {
  return switchRule(key, true);
}

core::Result<SwitchedRule> DisableRelayRuleByKey(const std::string& key) {
  return switchRule(key, false);
}

void KeepRefusedRuleEntry(config::ConfigureRelayRule entry) {
  std::unique_lock lock(globalRuleListMutex);
  refusedEntries.push_back({globalRuleList ? globalRuleList->size() : 0, std::move(entry)});
}

void EnableAllRelayRule() {
  std::unique_lock lock(globalRuleListMutex);
  if (!globalRuleList) return;
  // Only proxies that were asked to start count against the limit: a rule
  // read from the file as enabled has IsEnable set before it runs, and
  // counting it then would count it twice against its own start.
  int64_t running = 0;
  for (const auto& r : *globalRuleList) {
    if (r.Started()) running += r.GetProxyCount();
  }
  const int64_t limit = base::globalProxyCountLimit.load();
  for (auto& r : *globalRuleList) {
    if (r.Started()) continue;  // already counted, and its proxies listen
    const bool due = r.From == kFromCmd || (r.From == kFromConfigureFile && r.IsEnable);
    const int64_t n = r.GetProxyCount();
    if (!due || running + n > limit) continue;
    r.Enable();
    running += n;
  }
}

int64_t GetGlobalEnableProxyCount() {
  std::shared_lock lock(globalRuleListMutex);
  if (!globalRuleList) return 0;
  int64_t count = 0;
  for (const auto& r : *globalRuleList) {
    if (r.IsEnable) count += r.GetProxyCount();
  }
  return count;
}

RelayRuleListing GetRelayRuleList() {
  std::shared_lock lock(globalRuleListMutex);
  RelayRuleListing out;
  if (!globalRuleList) return out;
  out.Rules.reserve(globalRuleList->size());
  for (const auto& r : *globalRuleList) {
    out.Rules.push_back(r);
    std::vector<RelayRuleProxyInfo> rows;
    if (r.proxyList) {
      rows.reserve(r.proxyList->size());
      for (const auto& p : *r.proxyList) {
        rows.push_back({p->GetKey(), p->GetCurrentConnections(), p->GetTrafficIn(),
                        p->GetTrafficOut(), p->GetStatus() != "stopped",
                        p->GetLastStartError()});
      }
    }
    out.ProxyInfo[r.MainConfigure] = std::move(rows);
  }
  return out;
}

void ResetGlobalRuleListForTest() {
  std::unique_lock lock(globalRuleListMutex);
  refusedEntries.clear();
  if (!globalRuleList) return;
  for (auto& r : *globalRuleList) r.Disable();
  globalRuleList.reset();
}

}  // namespace tarnwick::rule
