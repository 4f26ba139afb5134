#include <algorithm>
#include <charconv>
#include <ctime>

#include "config/ddns_task_list.h"
#include "config/public_address.h"
#include "core/local_time.h"
#include "core/format.h"
#include "core/log.h"
#include "ddns/dns.h"
#include "ddns/record_check.h"

namespace tarnwick::ddns {
namespace {

config::AddressSource addressSource(const config::DDNSTask& t) {
  config::AddressSource s;
  s.IPv6 = t.IsIPv6();
  s.FromInterface = t.GetType == "netInterface";
  if (t.URL) s.URLs = *t.URL;
  s.NetInterface = t.NetInterface;
  s.IPv6Reg = t.IPv6Reg;
  s.AllowPrivate = t.AllowPrivateAddress;
  return s;
}

}  // namespace

void DNSCommon::Init(const config::DDNSTask& t) {
  DNSConfig = t.DNS;
  task = &t;
  Domains.Task = t;
  // The copy in the results carries settings only: its run-time state would
  // chain every earlier pass's results behind this one.
  Domains.Task->Runtime = {};
  getNewIp();
}

void DNSCommon::getNewIp() {
  std::vector<config::Domain> parsed;
  if (task->Domains) parsed = config::checkParseDomains(*task->Domains);
  if (parsed.empty()) return;  // IpAddr stays empty, IpDomains null
  Domains.IpDomains = std::move(parsed);
  if (!task->Enable) return;
  Domains.IpAddr = config::GetPublicAddress(addressSource(*task));
  if (Domains.IpAddr.empty()) {
    tried_ = true;  // the address services were asked; the webhook hears of it
    for (config::Domain& d : *Domains.IpDomains) d.SetDomainUpdateStatus(config::kUpdateFailStatus, "未能获取IP地址");
  }
}

bool DNSCommon::getNewIpResult() {
  auto changed = config::DDNSTaskIPCacheCheck(task->TaskKey, Domains.IpAddr, task->Runtime.Serving);
  if (!changed.ok()) {
    core::Logf("DDNSTaskIPCacheCheck 失败:%s", changed.error());
    return true;
  }
  return *changed;
}

config::Domains DNSCommon::AddUpdateDomainRecords() {
  addUpdateDomainRecords(task->RecordType());
  return Domains;
}

void DNSCommon::addUpdateDomainRecords(const std::string& recordType) {
  const bool changed = getNewIpResult();
  if (Domains.IpAddr.empty()) return;  // each domain already says why
  const int64_t now = core::NowNanos();
  for (config::Domain& d : *Domains.IpDomains) {
    const auto b = task->Runtime.BackOff.find(d.String());
    const bool failing = b != task->Runtime.BackOff.end();
    if (failing) {
      const int64_t due = b->second.LastFailureNanos + config::DomainBackOffNanos(b->second.Failures);
      if (now < due) {
        // Not due: the domain shows its last failure and when it is retried.
        d.UpdateStatus = b->second.Status;
        d.LastUpdateStatusTime = b->second.StatusTime;
        const std::string next = core::Sprintf("下次重试时间: %s", core::LocalTimeText(due / 1'000'000'000));
        d.Message = b->second.Message.empty() ? next : b->second.Message + " (" + next + ")";
        continue;
      }
    } else if (!changed) {
      // The cache alone cannot tell a record edited behind the task's back.
      if (!RecordNeedsRepair(*task, d)) {
        d.SetDomainUpdateStatus(config::kUpdateNoChangeStatus, "");
        continue;
      }
      NoteRecordRepair(*task, d);
    }
    if (!createUpdateDomainFunc) {
      core::Logf("ddns createUpdateDomainFunc undefine");
      return;
    }
    tried_ = true;
    createUpdateDomainFunc(recordType, Domains.IpAddr, d);
    if (d.UpdateStatus == config::kUpdateFailStatus) {
      config::DDNSTaskDomainFailed(task->TaskKey, d, core::NowNanos(), task->Runtime.Serving);
    } else if (failing && !d.UpdateStatus.empty()) {
      config::DDNSTaskDomainSucceeded(task->TaskKey, d.String(), task->Runtime.Serving);
    }
    if (hold_) {
      // Every further request of this account would meet the same refusal
      // (and with Dnspod, each refused login brings a lock closer).
      const int64_t until = core::NowNanos() + hold_->first;
      core::Logf("DDNS任务[%s]暂停到%s: %s", task->TaskName, core::LocalTimeText(until / kSecondNanos),
                 hold_->second);
      config::DDNSTaskHold(task->TaskKey, until, hold_->second);
      return;
    }
  }
}

void DNSCommon::holdTask(int64_t forNanos, std::string message) {
  if (!hold_ || hold_->first < forNanos) hold_.emplace(forNanos, std::move(message));
}

core::Result<util::HttpResponse> DNSCommon::send(const util::HttpRequest& request) {
  core::Result<util::HttpResponse> sent = util::SendHTTPRequest(request);
  if (auto wait = RateLimitWaitNanos(sent, core::NowNanos())) {
    holdTask(*wait, core::Sprintf("服务商要求降低请求频率(HTTP %d), 暂停%d秒", sent->Status, *wait / kSecondNanos));
  }
  return sent;
}

std::optional<int64_t> RateLimitWaitNanos(const core::Result<util::HttpResponse>& sent, int64_t nowNanos) {
  if (!sent.ok()) return std::nullopt;
  const std::optional<std::string> after = sent->Header("Retry-After");
  if (sent->Status != 429 && !(sent->Status == 503 && after)) return std::nullopt;
  if (!after) return kRateLimitHoldNanos;
  std::string_view t = *after;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  const std::string text(t);
  int64_t seconds = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  int64_t wait = 0;
  if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) {
    if (seconds < 0) return kRateLimitHoldNanos;
    wait = seconds > kMaxRetryAfterNanos / kSecondNanos ? kMaxRetryAfterNanos : seconds * kSecondNanos;
  } else {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return kRateLimitHoldNanos;
    wait = static_cast<int64_t>(timegm(&tm)) * kSecondNanos - nowNanos;
  }
  return std::clamp<int64_t>(wait, 0, kMaxRetryAfterNanos);
}

void DNSCommon::domainUpdated(config::Domain& d) const { d.SetDomainUpdateStatus(config::kUpdatedStatus, ""); }

void DNSCommon::domainUnchanged(config::Domain& d) const {
  d.SetDomainUpdateStatus(config::kUpdateNoChangeStatus, "");
}

void DNSCommon::domainFailed(config::Domain& d, std::string_view message) const {
  d.SetDomainUpdateStatus(config::kUpdateFailStatus, message);
  config::SetDDNSTaskIpCacheForceCompareByTaskKey(task->TaskKey, true, task->Runtime.Serving);
}

util::HttpRequest ProviderRequest(std::string method, std::string url) {
  util::HttpRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.HttpsRedirectsOnly = true;
  return r;
}

std::string ErrorMessage(const core::Error& e) {
  std::string m = e.Message();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

std::string TextTTL(const std::string& ttl) { return ttl.empty() ? "600" : ttl; }

int IntTTL(const std::string& ttl, int fallback) {
  std::string_view s = ttl;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);  // "+120" is a decimal integer too
  int v = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return fallback;
  return v;
}

}  // namespace tarnwick::ddns
