// The DNS update task record and the records of one update cycle's results.
// Plain value types: the configuration store (config/store.h) keeps the live
// tasks in ProgramConfigure::DDNSTaskList under the configuration lock; the
// update loop and the admin API work on copies. The helpers here are pure
// functions (checkParseDomains logs) and may be called from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/ddns_record_check.h"
#include "core/jsonrec_fields.h"
#include "core/result.h"

namespace tarnwick::config {

// Status values of a Domain (updateStatusType).
inline constexpr const char* kUpdatedStatus = "成功";
inline constexpr const char* kUpdateFailStatus = "失败";
inline constexpr const char* kUpdateNoChangeStatus = "未改变";

// Provider name and credentials of a task.
struct DNSConfig {
  std::string Name;
  std::string ID;
  std::string Secret;
  // Which of the provider's sites the account belongs to, for providers that
  // run separate ones with separate accounts: Dnspod's international site
  // is kDnspodInternational. Empty (the default, never written) is the
  // provider's main site.
  std::string Endpoint;

  bool operator==(const DNSConfig&) const = default;
};

// The address cache of one stored task: decides whether a found address
// must be pushed to the provider (Check).
struct IpCache {
  std::string Addr;
  int Times = 0;
  bool ForceCompare = false;

  // Gives true when the records must be created or updated. The caller holds
  // the configuration lock exclusively when this is the stored cache.
  bool Check(const std::string& address);
};

// Back-off of one domain that failed at its provider: the number of failed
// tries in a row, when the last one ended, and what it reported (kept so a
// pass that skips the domain can show it again).
struct DomainBackOff {
  int Failures = 0;
  int64_t LastFailureNanos = 0;
  std::string Status;
  std::string StatusTime;
  std::string Message;
};

// A pause of the whole task: its provider refused the account's login (Dnspod
// locks API logins for an hour after 30 failures in 5 minutes) or asked it to
// slow down. The update loop makes no request for the task until UntilNanos,
// or until the task is changed or switched.
struct TaskHold {
  int64_t UntilNanos = 0;
  std::string Until;  // the same instant as local time text
  std::string Message;

  bool operator==(const TaskHold&) const = default;
};

struct Domains;

// The two address families a task may keep records for. A one-family task
// has only the first: IPv4 ("A"), or IPv6 ("AAAA") when TaskType is "IPv6".
// A task of kDualStackTaskType keeps IPv4 as the first and IPv6 as the
// second.
enum class TaskFamily { First, Second };

// The run-time state of one family: its address cache, its last results and
// the back-off of its failing domains.
struct FamilyRuntime {
  config::IpCache IpCache;
  // The last cycle's results; null before the first cycle. Shared between
  // copies: once stored it is replaced, never changed in place.
  std::shared_ptr<const Domains> DomainsInfo;
  // Keyed by the domain's full name (Domain::String()).
  std::map<std::string, DomainBackOff> BackOff;
};

// Run-time state the store keeps beside a task and never writes to the file.
// It starts empty when a task is added or read from the file. It is not part
// of a task's value: tasks with the same settings compare equal.
struct DDNSTaskRuntime {
  config::IpCache IpCache;
  // The last cycle's results; null before the first cycle. Shared between
  // copies: once stored it is replaced, never changed in place.
  std::shared_ptr<const Domains> DomainsInfo;
  // Keyed by the domain's full name (Domain::String()).
  std::map<std::string, DomainBackOff> BackOff;
  std::optional<TaskHold> Hold;
  // What the record checks saw, keyed like BackOff, and how many passes
  // went by since the last scheduled check.
  std::map<std::string, DomainRecordWatch> RecordWatch;
  int PassesSinceRecordCheck = 0;
  // The second family of a dual-stack task (the fields above serve the
  // first, and the task-wide pause both).
  FamilyRuntime Second;
  // Which family a copy made by FamilyView stands for; the stored task is
  // always First.
  TaskFamily Serving = TaskFamily::First;

  bool operator==(const DDNSTaskRuntime&) const { return true; }
};

// One DNS update task. Only the settings (the fields in JsonFields, in this
// order) reach the file and the API.
struct DDNSTask {
  std::string TaskName;
  std::string TaskKey;
  std::string TaskType;  // "IPv6", anything else means IPv4
  bool Enable = false;
  std::string GetType;  // "netInterface", anything else means the URL services
  std::optional<std::vector<std::string>> URL;
  std::string NetInterface;
  std::string IPv6Reg;
  std::optional<std::vector<std::string>> Domains;
  DNSConfig DNS;
  std::string WebhookURL;
  std::string WebhookRequestBody;
  std::string TTL;
  // Address services that answer with a private (10/8, 172.16/12,
  // 192.168/16, fc00::/7) or shared (100.64/10) address are skipped unless
  // this is set: such an answer usually comes from a service inside the
  // network or a carrier-grade NAT and is unreachable from outside, but an
  // overlay network may want exactly that. Written only when set.
  bool AllowPrivateAddress = false;
  // The DNS server ("IP" or "IP:port") that record checks ask; empty: the
  // zone's authoritative servers. Written only when set.
  std::string CheckResolver;
  // Where the IPv6 address of a kDualStackTaskType task comes from; the
  // fields above (GetType, URL, NetInterface) then serve its IPv4 address,
  // and IPv6Reg, as always, picks among the interface's IPv6 addresses.
  // Written only when set, so a one-family task's record is what it was.
  std::string IPv6GetType;
  std::optional<std::vector<std::string>> IPv6URL;
  std::string IPv6NetInterface;

  DDNSTaskRuntime Runtime;

  bool operator==(const DDNSTask&) const = default;

  // The first family is IPv6 (a one-family IPv6 task).
  bool IsIPv6() const { return TaskType == "IPv6"; }
  bool IsDualStack() const;
  // "AAAA" for an IPv6 task, else "A".
  const char* RecordType() const { return IsIPv6() ? "AAAA" : "A"; }
};

// One domain of a task, parsed afresh for every cycle, with its result.
struct Domain {
  std::string DomainName;  // the zone, e.g. example.com
  std::string SubDomain;   // the rest in front of it, "" for the zone itself
  std::string UpdateStatus;
  std::string LastUpdateStatusTime;
  std::string Message;
  // sub.zone in Unicode, for people; DomainName and SubDomain hold the
  // ASCII form the providers are sent.
  std::string UnicodeName;
  // The last look at its record in the DNS, kept across cycles; absent
  // (and left out of the listing) until one was made.
  std::optional<DomainRecordCheck> RecordCheck;

  bool operator==(const Domain&) const = default;

  // sub.zone, or the zone alone.
  std::string String() const;
  // The sub-domain, or "@" for the zone itself.
  std::string GetSubDomain() const;
  // sub.zone, or "@.zone".
  std::string GetFullDomain() const;
  // Sets the status, stamps the current local time and sets the message.
  void SetDomainUpdateStatus(std::string_view status, std::string_view message);
};

// The results of one update cycle of one task.
struct Domains {
  std::string IpAddr;
  std::optional<std::vector<Domain>> IpDomains;  // null when no entry parsed
  std::optional<DDNSTask> Task;                  // the task copy the cycle worked with

  bool operator==(const Domains&) const = default;
};

// An item of the task listing: the task's settings followed by its last
// results (of the first family; a dual-stack task also shows its IPv6
// results) and, only while one is in force, the task's pause.
struct DDNSTaskInfo : DDNSTask {
  config::Domains DomainsInfo;
  std::optional<TaskHold> Hold;
  std::optional<config::Domains> IPv6DomainsInfo;  // dual-stack tasks only
};

// TaskType of a task that keeps both an A and an AAAA record per domain.
inline constexpr const char* kDualStackTaskType = "IPv4+IPv6";
// DNSConfig::Endpoint of a Dnspod account on the international site.
inline constexpr const char* kDnspodInternational = "intl";

// The families a task keeps records for, first to last.
std::vector<TaskFamily> TaskFamilies(const DDNSTask& task);

// A copy of `task` that looks like a one-family task of `family`: the type,
// the address source and the run-time state are that family's, and
// Runtime.Serving says which it is. The update loop hands it to the
// provider, which then needs to know nothing of families.
DDNSTask FamilyView(const DDNSTask& task, TaskFamily family);

constexpr auto JsonFields(const DNSConfig*) {
  namespace jr = core::jsonrec;
  using R = DNSConfig;
  return std::tuple{jr::Field{"Name", &R::Name}, jr::Field{"ID", &R::ID}, jr::Field{"Secret", &R::Secret},
                    jr::Field{"Endpoint", &R::Endpoint, jr::kOmitEmpty}};
}

constexpr auto JsonFields(const DDNSTask*) {
  namespace jr = core::jsonrec;
  using R = DDNSTask;
  return std::tuple{
      jr::Field{"TaskName", &R::TaskName},
      jr::Field{"TaskKey", &R::TaskKey},
      jr::Field{"TaskType", &R::TaskType},
      jr::Field{"Enable", &R::Enable},
      jr::Field{"GetType", &R::GetType},
      jr::Field{"URL", &R::URL},
      jr::Field{"NetInterface", &R::NetInterface},
      jr::Field{"IPv6Reg", &R::IPv6Reg},
      jr::Field{"Domains", &R::Domains},
      jr::Field{"DNS", &R::DNS},
      jr::Field{"WebhookURL", &R::WebhookURL},
      jr::Field{"WebhookRequestBody", &R::WebhookRequestBody},
      jr::Field{"TTL", &R::TTL},
      jr::Field{"AllowPrivateAddress", &R::AllowPrivateAddress, jr::kOmitEmpty},
      jr::Field{"CheckResolver", &R::CheckResolver, jr::kOmitEmpty},
      jr::Field{"IPv6GetType", &R::IPv6GetType, jr::kOmitEmpty},
      jr::Field{"IPv6URL", &R::IPv6URL, jr::kOmitEmpty},
      jr::Field{"IPv6NetInterface", &R::IPv6NetInterface, jr::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Domain*) {
  namespace jr = core::jsonrec;
  using R = Domain;
  return std::tuple{
      jr::Field{"DomainName", &R::DomainName},
      jr::Field{"SubDomain", &R::SubDomain},
      jr::Field{"UpdateStatus", &R::UpdateStatus},
      jr::Field{"LastUpdateStatusTime", &R::LastUpdateStatusTime},
      jr::Field{"Message", &R::Message},
      jr::Field{"UnicodeName", &R::UnicodeName, jr::kOmitEmpty},
      jr::Field{"RecordCheck", &R::RecordCheck, jr::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Domains*) {
  namespace jr = core::jsonrec;
  using R = Domains;
  return std::tuple{jr::Field{"IpAddr", &R::IpAddr}, jr::Field{"IpDomains", &R::IpDomains},
                    jr::Field{"Task", &R::Task}};
}

constexpr auto JsonFields(const TaskHold*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Until", &TaskHold::Until}, jr::Field{"Message", &TaskHold::Message}};
}

constexpr auto JsonFields(const DDNSTaskInfo*) {
  namespace jr = core::jsonrec;
  return std::tuple_cat(JsonFields(static_cast<const DDNSTask*>(nullptr)),
                        std::tuple{jr::Field{"DomainsInfo", &DDNSTaskInfo::DomainsInfo},
                                   jr::Field{"Hold", &DDNSTaskInfo::Hold, jr::kOmitEmpty},
                                   jr::Field{"IPv6DomainsInfo", &DDNSTaskInfo::IPv6DomainsInfo, jr::kOmitEmpty}});
}

// The built-in address services, in the order they are asked.
const std::vector<std::string>& DefaultIPv4AddressServices();
const std::vector<std::string>& DefaultIPv6AddressServices();

// Validates a task about to be added; fills the default address services of
// its family into an empty URL list (and, for a dual-stack task, the IPv6
// ones into an empty IPv6URL). Takes no lock.
// Then checks the task's settings as CheckDDNSTaskSettings does.
core::Status CheckDDNSTaskAvalid(DDNSTask& task);

// What a saved task must satisfy, on adding and on changing it: every
// non-blank domain entry parses (config/domain_name.h), and the TTL is empty
// or within the provider's range (config/provider_ttl.h), and the provider
// has the site named in DNS.Endpoint. The first fault is returned, with
// kErrBadDomain, kErrBadTTL or kErrBadEndpoint.
inline constexpr int kErrBadEndpoint = EINVAL;
core::Status CheckDDNSTaskSettings(const DDNSTask& task);

// Parses domain entries ("sub.example.com", "sub:example.com") into fresh
// domains with empty results, in ASCII form with the zone from the public
// suffix list; a rejected entry is logged and left out.
std::vector<Domain> checkParseDomains(const std::vector<std::string>& entries);

}  // namespace tarnwick::config
