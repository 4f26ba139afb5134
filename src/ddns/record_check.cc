#include "ddns/record_check.h"

#include <map>
#include <optional>

#include "config/ddns_record_watch.h"
#include "core/format.h"
#include "core/local_time.h"
#include "core/log.h"
#include "ddns/dns.h"
#include "ddns/record_lookup.h"

namespace tarnwick::ddns {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

const config::DomainRecordWatch* watchOf(const config::DDNSTask& task, const std::string& fullName) {
  const auto it = task.Runtime.RecordWatch.find(fullName);
  return it == task.Runtime.RecordWatch.end() ? nullptr : &it->second;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

int64_t RecordPendingNanos(const config::DDNSTask& task) {
  const std::string& name = task.DNS.Name;
  const int fallback = name == "cloudflare" ? 1 : (name == "huaweicloud" || name == "baiducloud") ? 300 : 600;
  int ttl = IntTTL(task.TTL, fallback);
  if (ttl < 1) ttl = fallback;
  if (ttl == 1) ttl = 300;  // Cloudflare's "automatic"
  return ttl * kSecond;
}

config::DomainRecordCheck ClassifyRecord(const core::Result<std::vector<std::string>>& answer,
                                         const config::DomainRecordWatch& watch, int64_t nowNanos,
                                         int64_t pendingNanos) {
  config::DomainRecordCheck c;
  c.CheckTime = core::LocalTimeText(nowNanos / kSecond);
  if (!answer.ok()) {
    c.State = config::kRecordUnknown;
    c.Message = answer.error().Message();
    return c;
  }
  if (!answer->empty()) c.Addresses = *answer;
  if (answer->size() == 1 && CanonicalAddress(answer->front()) == CanonicalAddress(watch.Published)) {
    c.State = config::kRecordInSync;
    return c;
  }
  const std::string seen = answer->empty() ? "无记录" : joined(*answer);
  if (nowNanos - watch.PublishedNanos < pendingNanos) {
    c.State = config::kRecordPending;
    c.Message = core::Sprintf("等待生效: 当前解析为 %s", seen);
  } else {
    c.State = config::kRecordDiffers;
    c.Message = core::Sprintf("解析结果 %s 与设置的地址 %s 不一致", seen, watch.Published);
  }
  return c;
}

bool RecordNeedsRepair(const config::DDNSTask& task, const config::Domain& domain) {
  const config::DomainRecordWatch* w = watchOf(task, domain.String());
  return w && w->Last.State == config::kRecordDiffers;
}

void NoteRecordRepair(const config::DDNSTask& task, const config::Domain& domain) {
  const int n = config::DDNSTaskCountRecordRepair(task.TaskKey, domain.String());
  core::Logf("域名 %s 的解析记录与设置的地址不一致,重新设置 (第%d次)", domain.String(), n);
}

void CheckPublishedRecords(const config::DDNSTask& task, config::Domains& domains) {
  if (!domains.IpDomains) return;
  int passes = task.Runtime.PassesSinceRecordCheck + 1;
  const bool scheduled = passes >= kRecordCheckEveryPasses;
  if (scheduled) passes = 0;
  const int64_t now = core::NowNanos();
  const int64_t pending = RecordPendingNanos(task);
  std::optional<RecordLookup> lookup;  // made when the first domain is due
  std::map<std::string, config::DomainRecordWatch> watch;
  for (config::Domain& d : *domains.IpDomains) {
    const std::string name = d.String();
    config::DomainRecordWatch w;
    if (const config::DomainRecordWatch* old = watchOf(task, name)) w = *old;
    // The provider holds the pass's address only after these two outcomes.
    const bool holds = !domains.IpAddr.empty() &&
                       (d.UpdateStatus == config::kUpdatedStatus || d.UpdateStatus == config::kUpdateNoChangeStatus);
    if (holds) {
      // Set just now, or set again after a check found it differing (the
      // provider may have said it held the address all along: the wait
      // starts afresh either way, so a record that stays wrong is set again
      // once per TTL, not once per pass).
      const bool fresh = d.UpdateStatus == config::kUpdatedStatus || w.Last.State == config::kRecordDiffers ||
                         CanonicalAddress(w.Published) != CanonicalAddress(domains.IpAddr);
      if (fresh) {
        w.Published = domains.IpAddr;
        w.PublishedNanos = now;
      }
      const bool due = fresh || scheduled || w.Last.State.empty() || w.Last.State == config::kRecordPending;
      if (due) {
        if (!lookup) lookup.emplace(task.CheckResolver);
        w.Last = ClassifyRecord(lookup->Query(name, d.DomainName, task.IsIPv6()), w, now, pending);
      }
    }
    if (!w.Last.State.empty()) d.RecordCheck = w.Last;
    watch[name] = std::move(w);
  }
  config::DDNSTaskSaveRecordWatch(task.TaskKey, std::move(watch), passes);
}

}  // namespace tarnwick::ddns
