// The relay rule list, in insertion order, keyed by each rule's
// MainConfigure. One reader/writer lock guards the list and its records;
// every operation takes it once, so any thread may call them. While holding
// it the operations start and stop proxies and write the configuration file
// (lock order: rule list, then proxy, then configuration). The program has
// one, the process default that the free functions use; test programs install
// their own for a test (rule/testing/scoped_rule_list.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/target_health.h"
#include "config/program_configure.h"
#include "core/jsonrec_fields.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "rule/relay_rule.h"

namespace tarnwick::rule {

// Live figures of one proxy.
struct RelayRuleProxyInfo {
  std::string Proxy;  // the proxy's key
  int64_t CurrentConnections = 0;
  int64_t TrafficIn = 0;
  int64_t TrafficOut = 0;
  bool Listening = false;  // the proxy's listener is open
  std::string Error;       // why its last start failed, empty when it worked
  // Balance proxies: each target's state; left out for a single target.
  std::vector<base::TargetState> Targets;

  bool operator==(const RelayRuleProxyInfo&) const = default;
};

constexpr auto JsonFields(const RelayRuleProxyInfo*) {
  using R = RelayRuleProxyInfo;
  namespace jr = core::jsonrec;
  return std::tuple{
      jr::Field{"Proxy", &R::Proxy},
      jr::Field{"CurrentConnections", &R::CurrentConnections},
      jr::Field{"TrafficIn", &R::TrafficIn},
      jr::Field{"TrafficOut", &R::TrafficOut},
      jr::Field{"Listening", &R::Listening},
      jr::Field{"Error", &R::Error},
      jr::Field{"Targets", &R::Targets, jr::kOmitEmpty},
  };
}

// What AddRuleToGlobalRuleList did: the duplicates it left out, and the
// result of the file write when it made one. Both never carry news at once,
// since a write ends the call.
struct RuleAddResult {
  // "" or, per rule whose key was in the list already,
  // "\n\t规则[%s]已存在,不再重复加入规则列表".
  std::string Duplicates;
  // The configuration write's result; Ok when nothing was written.
  core::Status SaveStatus;
};

// Appends copies of the rules whose key is not in the list yet. When a rule
// not from the command line was appended and `syncConfigure` is set, the
// list is written to the configuration file and the call ends there (the
// given rules after it are not looked at). Adding starts nothing.
RuleAddResult AddRuleToGlobalRuleList(bool syncConfigure, const std::vector<RelayRule>& rules);

// Stops the rule keyed `oldKey` and puts `rule` (not started) in its place,
// then writes the file. Value: whether the write worked. Error
// "修改转发规则失败,规则[%s]不存在" when no rule has that key.
core::Result<bool> AlterRuleInGlobalRuleListByKey(const std::string& oldKey, const RelayRule& rule);

// Removes the rule (its proxies are not stopped) and writes the file. Value:
// whether the write worked; true without writing when the list was never
// created. Error "relayRule[%s]no found,delete failed".
core::Result<bool> DeleteGlobalRuleByKey(const std::string& key);

// The rule as it stands in the list after switching, and whether the file
// write worked.
struct SwitchedRule : RelayRule {
  bool Saved = false;
};

// Starts (or stops) the rule's proxies and writes the file. Errors
// "规则[%s]不存在,开启失败" and "规则[%s]不存在,停用失败".
core::Result<SwitchedRule> EnableRelayRuleByKey(const std::string& key);
core::Result<SwitchedRule> DisableRelayRuleByKey(const std::string& key);

// Start-up: a rule entry of the configuration file that the grammar
// refused. Every later write of the list puts it back into the file as it
// was, where it stood among the rules added so far, so that no rule change
// erases it; it stays until the user fixes or deletes it in the file.
void KeepRefusedRuleEntry(config::ConfigureRelayRule entry);

// Start-up: starts every command-line rule and every configuration-file
// rule marked enabled, in list order, as long as the proxies of the rules
// already running plus the rule's own stay within globalProxyCountLimit.
// A rule that does not fit stays as it is.
void EnableAllRelayRule();

// Proxies of all rules with IsEnable set.
int64_t GetGlobalEnableProxyCount();

struct RelayRuleListing {
  std::vector<RelayRule> Rules;  // copies, in list order
  // MainConfigure -> one row per proxy in proxy-list order.
  std::map<std::string, std::vector<RelayRuleProxyInfo>> ProxyInfo;
};
RelayRuleListing GetRelayRuleList();

// Calls `visit` with every rule in list order while holding the list's lock
// shared, for readers that would otherwise copy every record (the admin
// listing, the figures). The records are as the list keeps them, most of
// them compact (RelayRule::Compact): Name, MainConfigure, Options, From,
// IsEnable and the proxies are there; Expanded() gives the rest. `visit`
// must not call into the rule list.
using RuleVisitor = std::function<void(const RelayRule&)>;
void VisitRelayRules(const RuleVisitor& visit);

// One row per proxy of the rule in proxy-list order: the live figures, or
// for proxies not built yet (the rule was never enabled) their keys with
// the figures of a stopped proxy. Call with the rule's list lock held (as
// inside a visitor) or on a rule of one's own.
std::vector<RelayRuleProxyInfo> ProxyRows(const RelayRule& r);

// What ReplaceFileRules did, by rule key, in the order of the new rules
// (removed ones in the old order).
struct FileRulesChange {
  std::vector<std::string> Added;
  std::vector<std::string> Changed;  // other options, name or switch; a new rule when the options differ
  std::vector<std::string> Removed;
  std::vector<std::string> Duplicates;  // keys a command-line rule holds already: left out
  int64_t Unchanged = 0;
};

// One list; the free functions above are its members on the process
// default. Destroying a list disables its rules.
class RuleList {
 public:
  RuleList() = default;
  ~RuleList();
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;

  RuleAddResult Add(bool syncConfigure, const std::vector<RelayRule>& rules);
  core::Result<bool> Alter(const std::string& oldKey, const RelayRule& rule);
  core::Result<bool> Delete(const std::string& key);
  core::Result<SwitchedRule> Switch(const std::string& key, bool enable);
  void KeepRefusedEntry(config::ConfigureRelayRule entry);
  void EnableAll();
  int64_t EnabledProxyCount();
  RelayRuleListing Listing();
  void Visit(const RuleVisitor& visit);

  // The reload: `rules` (built from the file's entries, From and IsEnable
  // set, not started) take the place of every rule that is not from the
  // command line. A rule whose key and options stay keeps its record, its
  // proxies and their connections (a new name is taken, a new switch state
  // starts or stops it); one whose options differ is stopped and replaced.
  // Rules gone from the file are stopped and removed. Every old proxy stops
  // before a new one starts, so a port can move from one rule to another.
  // The list ends as the command-line rules followed by `rules` in order;
  // entries refused at start are forgotten. Nothing is written: `then` runs
  // while the list's lock is still held (it installs the file's record in
  // the configuration store, the next lock in order).
  FileRulesChange ReplaceFileRules(std::vector<RelayRule> rules, const std::function<void()>& then);
  // Runs `fn` holding the list's lock exclusively, so no rule change (and
  // no save of one) is under way while it runs; for the orderly exit.
  void HoldWhile(const std::function<void()>& fn);

 private:
  // File entries the grammar refused at start, each written back as it was
  // in front of the rule that followed it in the list (`before`: that rule's
  // index, the list's size for the end).
  struct RefusedEntry {
    size_t before = 0;
    config::ConfigureRelayRule entry;
  };

  // One allocation per record (a record is larger than a deque block), so a
  // long list has no spare capacity, and growing it moves nothing.
  using Records = std::deque<RelayRule>;

  Records::iterator find(const std::string& key) REQUIRES_SHARED(mutex_);
  core::Status syncToConfigure() REQUIRES(mutex_);

  core::SharedMutex mutex_;  // guards the list and every record in it
  // Absent until the first rule is added; every operation reads absent as empty.
  std::optional<Records> rules_ GUARDED_BY(mutex_);
  // How many records have each key's hash: Add looks through the list for a
  // rule's key only when its hash is there already, so start-up, which adds
  // the file's rules one by one, does not compare every key with all before it.
  std::unordered_map<size_t, uint32_t> keyHashes_ GUARDED_BY(mutex_);
  void countKey(const std::string& key, int delta) REQUIRES(mutex_);
  std::vector<RefusedEntry> refused_ GUARDED_BY(mutex_);
};

// The process default, used by every free function of this header.
RuleList& DefaultRuleList();

}  // namespace tarnwick::rule
