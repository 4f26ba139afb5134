#include "rule/rule_list.h"

#include <algorithm>
#include <atomic>

#include "base/globals.h"
#include "config/store.h"
#include "core/format.h"

namespace tarnwick::rule {
namespace {

// The list the free functions use; null for the built-in one. Only test
// programs change it (rule/testing/scoped_rule_list.h).
std::atomic<RuleList*> defaultRuleList{nullptr};

}  // namespace

RuleList& DefaultRuleList() {
  // Never destroyed: destroying a list disables its rules, which at exit
  // would race the relay engine's own teardown.
  static RuleList* const builtin = new RuleList;
  RuleList* l = defaultRuleList.load(std::memory_order_acquire);
  return l ? *l : *builtin;
}

namespace testing_seam {
// Declared in rule/testing/scoped_rule_list.h.
RuleList* ExchangeDefaultRuleList(RuleList* l) {
  return defaultRuleList.exchange(l, std::memory_order_acq_rel);
}
}  // namespace testing_seam

RuleList::~RuleList() {
  core::WriterMutexLock lock(mutex_);
  if (!rules_) return;
  for (auto& r : *rules_) r.Disable();
}

RuleList::Records::iterator RuleList::find(const std::string& key) {
  return std::find_if(rules_->begin(), rules_->end(),
                      [&](const RelayRule& r) { return r.MainConfigure == key; });
}

void RuleList::countKey(const std::string& key, int delta) {
  const size_t h = std::hash<std::string>{}(key);
  if (delta > 0) {
    ++keyHashes_[h];
    return;
  }
  auto it = keyHashes_.find(h);
  if (it != keyHashes_.end() && --it->second == 0) keyHashes_.erase(it);
}

// Writes every rule not from the command line to the configuration file.
core::Status RuleList::syncToConfigure() {
  std::vector<config::ConfigureRelayRule> entries;
  auto refused = refused_.begin();
  const size_t n = rules_ ? rules_->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    for (; refused != refused_.end() && refused->before <= i; ++refused) {
      entries.push_back(refused->entry);
    }
    const RelayRule& r = (*rules_)[i];
    if (r.From == kFromCmd) continue;
    config::ConfigureRelayRule e;
    e.Name = r.Name;
    e.Configurestr = r.MainConfigure;
    e.Enable = r.IsEnable;
    e.Options = r.Options;
    entries.push_back(std::move(e));
  }
  for (; refused != refused_.end(); ++refused) entries.push_back(refused->entry);
  config::SetConfigRuleList(std::move(entries));
  return config::Save();
}

core::Result<SwitchedRule> RuleList::Switch(const std::string& key, bool enable) {
  core::WriterMutexLock lock(mutex_);
  auto it = rules_ ? find(key) : Records::iterator{};
  if (!rules_ || it == rules_->end()) {
    return core::Errorf(enable ? "规则[%s]不存在,开启失败" : "规则[%s]不存在,停用失败", key);
  }
  if (enable) {
    it->Enable();
  } else {
    it->Disable();
  }
  SwitchedRule out;
  static_cast<RelayRule&>(out) = it->Expanded();
  out.Saved = syncToConfigure().ok();
  return out;
}

RuleAddResult RuleList::Add(bool syncConfigure, const std::vector<RelayRule>& rules) {
  core::WriterMutexLock lock(mutex_);
  if (!rules_) rules_.emplace();
  RuleAddResult out;
  for (const auto& r : rules) {
    if (keyHashes_.count(std::hash<std::string>{}(r.MainConfigure)) &&
        find(r.MainConfigure) != rules_->end()) {
      out.Duplicates = core::Sprintf("%s\n\t规则[%s]已存在,不再重复加入规则列表", out.Duplicates,
                                     r.MainConfigure);
      continue;
    }
    rules_->push_back(r);
    rules_->back().Compact();
    countKey(r.MainConfigure, 1);
    if (syncConfigure && r.From != kFromCmd) {
      // One written rule ends the call: the admin interface adds one at a time.
      return RuleAddResult{.Duplicates = {}, .SaveStatus = syncToConfigure()};
    }
  }
  return out;
}

core::Result<bool> RuleList::Alter(const std::string& oldKey, const RelayRule& rule) {
  core::WriterMutexLock lock(mutex_);
  auto it = rules_ ? find(oldKey) : Records::iterator{};
  if (!rules_ || it == rules_->end()) {
    return core::Errorf("修改转发规则失败,规则[%s]不存在", oldKey);
  }
  it->Disable();
  countKey(it->MainConfigure, -1);
  *it = rule;
  it->Compact();
  countKey(it->MainConfigure, 1);
  return syncToConfigure().ok();
}

core::Result<bool> RuleList::Delete(const std::string& key) {
  core::WriterMutexLock lock(mutex_);
  if (!rules_) return true;
  auto it = find(key);
  if (it == rules_->end()) return core::Errorf("relayRule[%s]no found,delete failed", key);
  const size_t index = static_cast<size_t>(it - rules_->begin());
  for (auto& e : refused_) {
    if (e.before > index) --e.before;
  }
  countKey(it->MainConfigure, -1);
  rules_->erase(it);
  return syncToConfigure().ok();
}

void RuleList::KeepRefusedEntry(config::ConfigureRelayRule entry) {
  core::WriterMutexLock lock(mutex_);
  refused_.push_back({rules_ ? rules_->size() : 0, std::move(entry)});
}

void RuleList::EnableAll() {
  core::WriterMutexLock lock(mutex_);
  if (!rules_) return;
  // Only proxies that were asked to start count against the limit: a rule
  // read from the file as enabled has IsEnable set before it runs, and
  // counting it then would count it twice against its own start.
  int64_t running = 0;
  for (const auto& r : *rules_) {
    if (r.Started()) running += r.GetProxyCount();
  }
  const int64_t limit = base::globalProxyCountLimit.load();
  for (auto& r : *rules_) {
    if (r.Started()) continue;  // already counted, and its proxies listen
    const bool due = r.From == kFromCmd || (r.From == kFromConfigureFile && r.IsEnable);
    if (!due) continue;
    const int64_t n = r.GetProxyCount();
    if (running + n > limit) continue;
    r.Enable();
    running += n;
  }
}

int64_t RuleList::EnabledProxyCount() {
  core::ReaderMutexLock lock(mutex_);
  if (!rules_) return 0;
  int64_t count = 0;
  for (const auto& r : *rules_) {
    if (r.IsEnable) count += r.GetProxyCount();
  }
  return count;
}

std::vector<RelayRuleProxyInfo> ProxyRows(const RelayRule& r) {
  std::vector<RelayRuleProxyInfo> rows;
  if (r.proxyList && !r.proxyList->empty()) {
    rows.reserve(r.proxyList->size());
    for (const auto& p : *r.proxyList) {
      rows.push_back({p->GetKey(), p->GetCurrentConnections(), p->GetTrafficIn(),
                      p->GetTrafficOut(), p->GetStatus() != "stopped", p->GetLastStartError(),
                      p->GetTargetStates()});
    }
    return rows;
  }
  // Not built yet: what fresh stopped proxies would show.
  r.ForEachProxyPlan([&](const RelayRule::ProxyPlan& plan) {
    RelayRuleProxyInfo row;
    row.Proxy = base::ProxyKey(plan.proxyType, plan.listenIP, plan.listenPort);
    rows.push_back(std::move(row));
  });
  return rows;
}

void RuleList::Visit(const RuleVisitor& visit) {
  core::ReaderMutexLock lock(mutex_);
  if (!rules_) return;
  for (const auto& r : *rules_) visit(r);
}

RelayRuleListing RuleList::Listing() {
  core::ReaderMutexLock lock(mutex_);
  RelayRuleListing out;
  if (!rules_) return out;
  out.Rules.reserve(rules_->size());
  for (const auto& r : *rules_) {
    out.Rules.push_back(r.Expanded());
    out.ProxyInfo[r.MainConfigure] = ProxyRows(out.Rules.back());
  }
  return out;
}

RuleAddResult AddRuleToGlobalRuleList(bool syncConfigure, const std::vector<RelayRule>& rules) {
  return DefaultRuleList().Add(syncConfigure, rules);
}

core::Result<bool> AlterRuleInGlobalRuleListByKey(const std::string& oldKey, const RelayRule& rule) {
  return DefaultRuleList().Alter(oldKey, rule);
}

core::Result<bool> DeleteGlobalRuleByKey(const std::string& key) {
  return DefaultRuleList().Delete(key);
}

core::Result<SwitchedRule> EnableRelayRuleByKey(const std::string& key) {
  return DefaultRuleList().Switch(key, true);
}

core::Result<SwitchedRule> DisableRelayRuleByKey(const std::string& key) {
  return DefaultRuleList().Switch(key, false);
}

void KeepRefusedRuleEntry(config::ConfigureRelayRule entry) {
  DefaultRuleList().KeepRefusedEntry(std::move(entry));
}

void EnableAllRelayRule() { DefaultRuleList().EnableAll(); }

int64_t GetGlobalEnableProxyCount() { return DefaultRuleList().EnabledProxyCount(); }

RelayRuleListing GetRelayRuleList() { return DefaultRuleList().Listing(); }

void VisitRelayRules(const RuleVisitor& visit) { DefaultRuleList().Visit(visit); }

}  // namespace tarnwick::rule
