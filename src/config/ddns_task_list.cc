#include "config/ddns_task_list.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "config/store.h"
#include "core/local_time.h"
#include "core/log.h"
#include "stringsp/random_string.h"

namespace tarnwick::config {
namespace {

constexpr int kTaskKeyLength = 16;
constexpr int64_t kMinute = 60'000'000'000;

DDNSTask* findTask(ProgramConfigure& c, const std::string& key) {
  if (!c.DDNSTaskList) return nullptr;
  for (DDNSTask& t : *c.DDNSTaskList)
    if (t.TaskKey == key) return &t;
  return nullptr;
}


// A change through the admin interface gives every failing domain a fresh
// start: its back-off and the task's pause are forgotten and the next pass
// asks the provider (the change may well be the new token it waited for).
void resetBackOff(DDNSTask& t) {
  if (!t.Runtime.Second.BackOff.empty()) {
    t.Runtime.Second.BackOff.clear();
    t.Runtime.Second.IpCache.ForceCompare = true;
  }
  if (t.Runtime.BackOff.empty() && !t.Runtime.Hold) return;
  t.Runtime.BackOff.clear();
  t.Runtime.Hold.reset();
  t.Runtime.IpCache.ForceCompare = true;
}

IpCache& cacheOf(DDNSTask& t, TaskFamily f) {
  return f == TaskFamily::Second ? t.Runtime.Second.IpCache : t.Runtime.IpCache;
}
std::map<std::string, DomainBackOff>& backOffOf(DDNSTask& t, TaskFamily f) {
  return f == TaskFamily::Second ? t.Runtime.Second.BackOff : t.Runtime.BackOff;
}

}  // namespace

void GiveDDNSTasksUniqueKeys(ProgramConfigure& c) {
  if (!c.DDNSTaskList) return;
  std::unordered_set<std::string> keys;
  for (const DDNSTask& t : *c.DDNSTaskList) keys.insert(t.TaskKey);
  std::unordered_set<std::string> seen;
  for (DDNSTask& t : *c.DDNSTaskList) {
    if (!t.TaskKey.empty() && seen.insert(t.TaskKey).second) continue;
    std::string fresh;
    do {  // a clash is next to impossible, but it would undo the repair
      fresh = stringsp::GetRandomString(kTaskKeyLength);
    } while (keys.count(fresh));
    keys.insert(fresh);
    seen.insert(fresh);
    core::LogWarnf("DDNS任务[%s]的TaskKey[%s]为空或与其他任务重复,已改为[%s]", t.TaskName, t.TaskKey, fresh);
    t.TaskKey = std::move(fresh);
  }
}

std::vector<DDNSTaskInfo> GetDDNSTaskList() {
  auto r = LockConfigureForRead();
  std::vector<DDNSTaskInfo> out;
  if (!r->DDNSTaskList) return out;
  out.reserve(r->DDNSTaskList->size());
  const int64_t now = core::NowNanos();
  for (const DDNSTask& t : *r->DDNSTaskList) {
    DDNSTaskInfo info;
    static_cast<DDNSTask&>(info) = t;
    if (t.Runtime.DomainsInfo) info.DomainsInfo = *t.Runtime.DomainsInfo;
    if (t.Runtime.Hold && now < t.Runtime.Hold->UntilNanos) info.Hold = t.Runtime.Hold;
    if (t.IsDualStack()) {
      info.IPv6DomainsInfo.emplace();
      if (t.Runtime.Second.DomainsInfo) *info.IPv6DomainsInfo = *t.Runtime.Second.DomainsInfo;
    }
    out.push_back(std::move(info));
  }
  return out;
}

core::Status DDNSTaskListAdd(DDNSTask task) {
  task.TaskKey = stringsp::GetRandomString(kTaskKeyLength);
  task.Runtime = {};
  auto w = LockConfigureForWrite();
  if (!w->DDNSTaskList) w->DDNSTaskList.emplace();
  w->DDNSTaskList->push_back(std::move(task));
  return SaveLocked(*w);
}

core::Status DDNSTaskListDelete(const std::string& key) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return core::Error("找不到需要删除的DDNS任务");
  w->DDNSTaskList->erase(w->DDNSTaskList->begin() + (t - w->DDNSTaskList->data()));
  return SaveLocked(*w);
}

core::Status UpdateTaskToDDNSTaskList(const std::string& key, const DDNSTask& task) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return core::Error("找不到需要更新的DDNS任务");
  // The admin API never sends a stored secret, so an empty one in a change
  // means "keep it" -- but only for the same account at the same provider:
  // handing the old secret to a new provider or a new ID would leak it there,
  // and storing an empty one would break every later update, so such a
  // change is refused. A callback's "Secret" is its body template, which may
  // be empty, and is always taken as given.
  const bool keepSecret = task.DNS.Secret.empty() && task.DNS.Name != "callback";
  const bool sameAccount = task.DNS.Name == t->DNS.Name &&
                           (task.DNS.ID == t->DNS.ID || task.DNS.Name == "cloudflare") &&
                           task.DNS.Endpoint == t->DNS.Endpoint;
  if (keepSecret && !sameAccount) {
    return core::Error(kErrDDNSSecretRequired, "dns服务商或ID已修改,需要重新填写Secret");
  }
  const std::string storedSecret = t->DNS.Secret;
  t->TaskName = task.TaskName;
  t->TaskType = task.TaskType;
  t->Enable = task.Enable;
  t->GetType = task.GetType;
  t->URL = task.URL;
  t->NetInterface = task.NetInterface;
  t->IPv6Reg = task.IPv6Reg;
  t->Domains = task.Domains;
  t->DNS = task.DNS;
  if (keepSecret) t->DNS.Secret = storedSecret;
  t->WebhookURL = task.WebhookURL;
  t->WebhookRequestBody = task.WebhookRequestBody;
  t->TTL = task.TTL;
  t->AllowPrivateAddress = task.AllowPrivateAddress;
  t->CheckResolver = task.CheckResolver;
  t->Runtime.PassesSinceRecordCheck = kRecordCheckAtNextPass;
  t->IPv6GetType = task.IPv6GetType;
  t->IPv6URL = task.IPv6URL;
  t->IPv6NetInterface = task.IPv6NetInterface;
  if (!t->IsDualStack()) t->Runtime.Second = {};
  resetBackOff(*t);
  return SaveLocked(*w);
}

core::Status EnableDDNSTaskByKey(const std::string& key, bool enable) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return core::Error("开关DDNS任务失败,TaskKey不存在");
  t->Enable = enable;
  resetBackOff(*t);
  return SaveLocked(*w);
}

core::Status DDNSTaskPrepareRunNow(const std::string& key) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return core::Error(ENOENT, "找不到key对应的DDNS任务");
  if (!t->Enable) return core::Error(kErrDDNSTaskDisabled, "DDNS任务未启用");
  resetBackOff(*t);
  t->Runtime.IpCache.ForceCompare = true;
  t->Runtime.Second.IpCache.ForceCompare = true;
  return core::Ok();
}

core::Result<bool> DDNSTaskIPCacheCheck(const std::string& key, const std::string& address, TaskFamily family) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return core::Error("找不到key对应的DDNS任务");
  return cacheOf(*t, family).Check(address);
}

void SetDDNSTaskIpCacheForceCompareByTaskKey(const std::string& key, bool force, TaskFamily family) {
  auto w = LockConfigureForWrite();
  if (DDNSTask* t = findTask(*w, key)) cacheOf(*t, family).ForceCompare = force;
}

void DDNSTaskListSaveDomainsInfo(const std::string& key, Domains domains, TaskFamily family) {
  auto stored = std::make_shared<const Domains>(std::move(domains));
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return;
  // A task changed to one family during the pass has no second to show.
  if (family == TaskFamily::Second && !t->IsDualStack()) return;
  (family == TaskFamily::Second ? t->Runtime.Second.DomainsInfo : t->Runtime.DomainsInfo) = std::move(stored);
}

void DDNSTaskDomainFailed(const std::string& key, const Domain& domain, int64_t nowNanos, TaskFamily family) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return;
  DomainBackOff& b = backOffOf(*t, family)[domain.String()];
  ++b.Failures;
  b.LastFailureNanos = nowNanos;
  b.Status = domain.UpdateStatus;
  b.StatusTime = domain.LastUpdateStatusTime;
  b.Message = domain.Message;
}

void DDNSTaskDomainSucceeded(const std::string& key, const std::string& fullName, TaskFamily family) {
  auto w = LockConfigureForWrite();
  if (DDNSTask* t = findTask(*w, key)) backOffOf(*t, family).erase(fullName);
}

void DDNSTaskHold(const std::string& key, int64_t untilNanos, std::string message) {
  TaskHold h;
  h.UntilNanos = untilNanos;
  h.Until = core::LocalTimeText(untilNanos / 1'000'000'000);
  h.Message = std::move(message);
  auto w = LockConfigureForWrite();
  if (DDNSTask* t = findTask(*w, key)) t->Runtime.Hold = std::move(h);
}

bool ValidContactEmail(std::string_view email) {
  if (email.size() > 254) return false;
  for (char c : email) {
    if (c <= ' ' || c > '~' || std::string_view("()<>[]\\,;:\"").find(c) != std::string_view::npos) return false;
  }
  const size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  const size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot != 0 && domain.back() != '.';
}

DDNSConfigure GetDDNSConfigure() {
  auto r = LockConfigureForRead();
  return r->DDNSConfigure.value_or(DDNSConfigure{});
}

core::Status SetDDNSConfigure(const DDNSConfigure& c) {
  auto w = LockConfigureForWrite();
  if (c == DDNSConfigure{}) {
    w->DDNSConfigure.reset();
  } else {
    w->DDNSConfigure = c;
  }
  return SaveLocked(*w);
}

int64_t DomainBackOffNanos(int failures) {
  if (failures <= 1) return 0;
  const int shift = std::min(failures - 2, 5);  // 2^5 minutes passes the cap
  return std::min<int64_t>(kMinute << shift, 30 * kMinute);
}

}  // namespace tarnwick::config
