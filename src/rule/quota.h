// Traffic quotas of relay rules: per rule a number of bytes (inbound,
// outbound or both) per period (a day, a week, a month from a reset day, or
// in total). The relay's counters are never touched: once a second the
// keeper adds what each quota rule's proxies counted since the last look to
// the rule's count for its period, and opens or closes the proxies'
// admission flag (base::Proxy::SetQuotaClosed), which the relay loads once
// per new client. So a rule may pass its quota by what it relays in that
// second. Periods run in the program's local time (UTC+8): "day" starts at
// 00:00 UTC+8, "week" on Monday 00:00, "month" at 00:00 of its reset day.
//
// The counts live in a small state file beside the configuration file,
// replaced atomically every minute and at the orderly exit, read at start;
// each entry holds a rule key (MainConfigure) and its period start. A rule
// whose key changes, or whose period or reset day moves its period start,
// starts from zero; a new byte limit or direction keeps the count (both
// directions are always counted).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/jsonrec_fields.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "rule/relay_rule.h"
#include "rule/rule_list.h"

namespace tarnwick::rule {

// Whether the options name a quota at all.
inline bool HasQuota(const RelayRuleOptions& o) { return o.QuotaBytes > 0; }

// The quota options' values are known ones; the error names the one that is not.
core::Status CheckQuotaOptions(const RelayRuleOptions& o);

// Unix seconds; end 0 for a total quota, which never resets.
struct QuotaWindow {
  int64_t start = 0;
  int64_t end = 0;
};
// The period of the options' kind that holds unixSeconds.
QuotaWindow QuotaPeriodAt(const RelayRuleOptions& o, int64_t unixSeconds);

// What the quota counts of the two directions.
int64_t QuotaUsedOf(const RelayRuleOptions& o, int64_t in, int64_t out);

// One rule's quota as the admin listing shows it.
struct QuotaView {
  int64_t Used = 0;
  int64_t Limit = 0;
  bool Reached = false;
  std::string PeriodStart;  // local time text; empty for a total quota
  std::string ResetAt;      // local time text; empty for a total quota
  int64_t Refused = 0;      // new clients refused since the proxies were built
};
constexpr auto JsonFields(const QuotaView*) {
  using R = QuotaView;
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Used", &R::Used},           jr::Field{"Limit", &R::Limit},
                    jr::Field{"Reached", &R::Reached},     jr::Field{"PeriodStart", &R::PeriodStart},
                    jr::Field{"ResetAt", &R::ResetAt},     jr::Field{"Refused", &R::Refused}};
}

// The counts of every quota rule. Lock order: the rule list, then the book
// (the listing reads it while visiting rules; the book never visits rules
// while holding its lock).
class QuotaBook {
 public:
  // Counts what the proxies of the rules in `list` relayed since the last
  // call, moves rules into their period at `now`, and opens or closes their
  // proxies' admission; logs once when a rule reaches its quota and when it
  // opens again, and cuts a rule's connections when its options ask.
  void Tick(RuleList& list, int64_t now);
  // Reads the counts a previous run saved. A missing file is news only
  // when `quotaRules` says some rule has a quota; a corrupt one is logged
  // and ignored. Temporary files a killed write left are removed first.
  void Load(const std::string& path, bool quotaRules);
  // Replaces the state file with the counts of the last Tick.
  core::Status Save(const std::string& path);
  // The quota of `r` as the last Tick left it (nullopt without a quota).
  std::optional<QuotaView> View(const RelayRule& r, int64_t now) const;

 private:
  struct Entry {
    int64_t periodStart = 0;
    int64_t in = 0;
    int64_t out = 0;
    bool reached = false;
    // The proxies last seen and what each had counted then.
    std::weak_ptr<ProxyList> proxies;
    std::vector<int64_t> lastIn, lastOut;
  };
  struct Saved {
    int64_t periodStart = 0;
    int64_t in = 0;
    int64_t out = 0;
  };
  mutable core::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  // Read at start, taken over by the first Tick.
  std::map<std::string, Saved> loaded_ GUARDED_BY(mutex_);
  core::Mutex saveMutex_;  // one file write at a time; taken before mutex_
};

QuotaBook& DefaultQuotaBook();

// The state file of a configuration file: "<path>.state".
std::string QuotaStatePath(const std::string& configurePath);

// Start-up, after the rules are started: reads the state file beside the
// configuration file (none without a path: counts stay in memory), counts
// once, then a thread counts every second and saves every minute.
void StartQuotaKeeper(const std::string& configurePath);
// The orderly exit: a last count and save, when the keeper runs. Call
// before taking the rule list's lock.
void SaveQuotaStateNow();

// New clients refused for a used-up quota, by rule key (rules that refused
// none are left out): for the figures.
std::map<std::string, int64_t> QuotaRefusedByRule();

}  // namespace tarnwick::rule
