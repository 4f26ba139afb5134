#include "config/ddns_task.h"

#include "config/domain_name.h"
#include "config/provider_ttl.h"
#include "config/public_address.h"
#include "core/local_time.h"
#include "core/log.h"

namespace tarnwick::config {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool IpCache::Check(const std::string& address) {
  if (address.empty()) return true;
  const bool same = SameAddress(address, Addr);
  if (same && Times < 10 && !ForceCompare) {
    ++Times;
    Addr = address;
    return false;
  }
  if (!same) core::Logf("公网地址改变:[%s]===>[%s]", Addr, address);
  Addr = address;
  Times = 0;
  ForceCompare = false;
  return true;
}

bool DDNSTask::IsDualStack() const { return TaskType == kDualStackTaskType; }

std::vector<TaskFamily> TaskFamilies(const DDNSTask& task) {
  if (task.IsDualStack()) return {TaskFamily::First, TaskFamily::Second};
  return {TaskFamily::First};
}

DDNSTask FamilyView(const DDNSTask& task, TaskFamily family) {
  DDNSTask v = task;
  if (!task.IsDualStack()) return v;
  v.IPv6GetType.clear();
  v.IPv6URL.reset();
  v.IPv6NetInterface.clear();
  if (family == TaskFamily::First) {
    v.TaskType = "IPv4";
    v.Runtime.Second = {};
    return v;
  }
  v.TaskType = "IPv6";
  v.GetType = task.IPv6GetType;
  v.URL = task.IPv6URL;
  v.NetInterface = task.IPv6NetInterface;
  v.Runtime.IpCache = task.Runtime.Second.IpCache;
  v.Runtime.DomainsInfo = task.Runtime.Second.DomainsInfo;
  v.Runtime.BackOff = task.Runtime.Second.BackOff;
  // The record checks watch the first family only: the second's records
  // must not be repaired from what its A records showed.
  v.Runtime.RecordWatch.clear();
  v.Runtime.Second = {};
  v.Runtime.Serving = TaskFamily::Second;
  return v;
}

std::string Domain::String() const {
  if (SubDomain.empty()) return DomainName;
  return SubDomain + "." + DomainName;
}

std::string Domain::GetSubDomain() const { return SubDomain.empty() ? "@" : SubDomain; }

std::string Domain::GetFullDomain() const {
  if (SubDomain.empty()) return "@." + DomainName;
  return SubDomain + "." + DomainName;
}

void Domain::SetDomainUpdateStatus(std::string_view status, std::string_view message) {
  UpdateStatus = std::string(status);
  LastUpdateStatusTime = core::LocalTimeText(core::NowSeconds());
  Message = std::string(message);
}

const std::vector<std::string>& DefaultIPv4AddressServices() {
  static const std::vector<std::string> kList = {
      "https://4.ipw.cn",
      "https://myip.ipip.net",
      "https://ddns.oray.com/checkip",
      "https://api.ipify.org",
      "https://ipv4.icanhazip.com",
      "https://v4.ident.me",
      "http://ip.3322.net",
  };
  return kList;
}

const std::vector<std::string>& DefaultIPv6AddressServices() {
  static const std::vector<std::string> kList = {
      "https://6.ipw.cn",
      "https://api6.ipify.org",
      "https://ipv6.icanhazip.com",
      "https://v6.ident.me",
      "https://api-ipv6.ip.sb/ip",
      "http://v6.ipv6-test.com/api/myip.php",
  };
  return kList;
}

core::Status CheckDDNSTaskAvalid(DDNSTask& task) {
  if (!task.URL || task.URL->empty())
    task.URL = task.IsIPv6() ? DefaultIPv6AddressServices() : DefaultIPv4AddressServices();
  if (task.IsDualStack() && (!task.IPv6URL || task.IPv6URL->empty())) task.IPv6URL = DefaultIPv6AddressServices();
  const DNSConfig& dns = task.DNS;
  if (dns.Name == "callback") {
    if (dns.ID.empty()) return core::Error("callback URL不能为空");
  } else if (dns.Name == "cloudflare") {
    if (dns.Secret.empty()) return core::Error("cloudflare token不能为空");
  } else if (dns.ID.empty() || dns.Secret.empty()) {
    return core::Error("dns服务商相关参数不能为空");
  }
  if (!task.Domains || task.Domains->empty()) return core::Error("域名列表不能为空");
  return CheckDDNSTaskSettings(task);
}

core::Status CheckDDNSTaskSettings(const DDNSTask& task) {
  if (task.Domains) {
    for (const std::string& raw : *task.Domains) {
      const std::string_view entry = trimSpace(raw);
      if (entry.empty()) continue;  // blank lines are skipped at run time too
      if (auto d = ParseDomainEntry(entry); !d.ok()) return d.error();
    }
  }
  // Only Dnspod runs a second site (with accounts of its own); a site
  // nobody knows would quietly send the token to the main one.
  const std::string& site = task.DNS.Endpoint;
  if (!site.empty() && !(task.DNS.Name == "dnspod" && site == kDnspodInternational)) {
    return core::Error(kErrBadEndpoint, "dns服务商站点不正确: " + site);
  }
  return CheckTaskTTL(task.DNS.Name, task.TTL);
}

std::vector<Domain> checkParseDomains(const std::vector<std::string>& entries) {
  std::vector<Domain> out;
  for (const std::string& raw : entries) {
    const std::string_view entry = trimSpace(raw);
    if (entry.empty()) continue;
    auto parts = ParseDomainEntry(entry);
    if (!parts.ok()) {
      core::Logf("%s 域名不正确", entry);
      continue;
    }
    Domain d;
    d.DomainName = std::move(parts->Zone);
    d.SubDomain = std::move(parts->Sub);
    d.UnicodeName = DomainToUnicode(d.String());
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tarnwick::config
