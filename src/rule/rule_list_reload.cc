// The rule list's side of a configuration reload and of the orderly exit.
#include <algorithm>
#include <map>
#include <set>

#include "rule/rule_list.h"

namespace tarnwick::rule {
namespace {

enum class Action { kDuplicate, kKeep, kReplace, kAdd };

struct Planned {
  Action action = Action::kAdd;
  size_t old = 0;  // index in the old list for kKeep and kReplace
};

}  // namespace

FileRulesChange RuleList::ReplaceFileRules(std::vector<RelayRule> rules,
                                           const std::function<void()>& then) {
  core::WriterMutexLock lock(mutex_);
  if (!rules_) rules_.emplace();
  Records& old = *rules_;
  FileRulesChange out;

  std::set<std::string> cmdKeys;
  std::map<std::string, size_t> oldByKey;  // the first rule of a key decides, as find() does
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i].From == kFromCmd) {
      cmdKeys.insert(old[i].MainConfigure);
    } else {
      oldByKey.emplace(old[i].MainConfigure, i);
    }
  }

  std::vector<Planned> plan(rules.size());
  std::vector<bool> stays(old.size(), false);
  std::set<std::string> seen;
  for (size_t n = 0; n < rules.size(); ++n) {
    const RelayRule& r = rules[n];
    if (cmdKeys.count(r.MainConfigure) || !seen.insert(r.MainConfigure).second) {
      plan[n].action = Action::kDuplicate;
      out.Duplicates.push_back(r.MainConfigure);
      continue;
    }
    auto it = oldByKey.find(r.MainConfigure);
    if (it == oldByKey.end()) {
      out.Added.push_back(r.MainConfigure);
      continue;
    }
    plan[n].old = it->second;
    const RelayRule& was = old[it->second];
    if (was.Options == r.Options) {
      plan[n].action = Action::kKeep;
      stays[it->second] = true;
      if (was.Name != r.Name || was.IsEnable != r.IsEnable) {
        out.Changed.push_back(r.MainConfigure);
      } else {
        ++out.Unchanged;
      }
    } else {
      plan[n].action = Action::kReplace;
      out.Changed.push_back(r.MainConfigure);
    }
  }

  // Every proxy that goes away or stops is stopped before anything starts.
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i].From == kFromCmd || stays[i]) continue;
    if (!std::count(out.Changed.begin(), out.Changed.end(), old[i].MainConfigure)) {
      out.Removed.push_back(old[i].MainConfigure);
    }
    old[i].Disable();
  }
  for (size_t n = 0; n < rules.size(); ++n) {
    if (plan[n].action == Action::kKeep && old[plan[n].old].IsEnable && !rules[n].IsEnable) {
      old[plan[n].old].Disable();
    }
  }

  Records next;
  for (const RelayRule& r : old) {
    if (r.From == kFromCmd) next.push_back(r);
  }
  for (size_t n = 0; n < rules.size(); ++n) {
    switch (plan[n].action) {
      case Action::kDuplicate:
        continue;
      case Action::kKeep: {
        RelayRule kept = old[plan[n].old];
        kept.Name = rules[n].Name;
        if (rules[n].IsEnable && !kept.IsEnable) kept.Enable();
        next.push_back(std::move(kept));
        continue;
      }
      case Action::kReplace:
      case Action::kAdd:
        if (rules[n].IsEnable) rules[n].Enable();
        next.push_back(std::move(rules[n]));
        next.back().Compact();
        continue;
    }
  }
  old = std::move(next);
  keyHashes_.clear();
  for (const RelayRule& r : old) countKey(r.MainConfigure, 1);
  refused_.clear();  // the new file was taken whole
  if (then) then();
  return out;
}

void RuleList::HoldWhile(const std::function<void()>& fn) {
  core::WriterMutexLock lock(mutex_);
  fn();
}

}  // namespace tarnwick::rule
