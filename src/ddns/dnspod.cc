// The Dnspod provider: form POSTs authenticated by a login token ("ID,Secret"),
// to the main site (dnsapi.cn) or, for an account of the international one
// (DNS "Endpoint" "intl"), to api.dnspod.com. The two speak the same API;
// the international one names its lines in English ("default" where the
// main one says "默认").
#include "ddns/providers.h"

#include <vector>

#include "config/ddns_task_list.h"
#include "core/ascii.h"
#include "core/format.h"
#include "config/public_address.h"
#include "ddns/provider_endpoints.h"
#include "util/query_encoding.h"

namespace tarnwick::ddns {
namespace {

class Dnspod : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  std::string TTL;
};

struct DnspodStatusBody {
  std::string Code;
  std::string Message;
};

struct DnspodStatus {
  DnspodStatusBody Status;
};

struct DnspodRecord {
  std::string ID;
  std::string Name;
  std::string Line;
  std::string LineID;
  std::string Type;
  std::string Value;
  std::string Enabled;
};

struct DnspodRecordListResp {
  DnspodStatusBody Status;
  std::vector<DnspodRecord> Records;
};

constexpr auto JsonFields(const DnspodStatusBody*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Code", &DnspodStatusBody::Code}, jr::Field{"Message", &DnspodStatusBody::Message}};
}
constexpr auto JsonFields(const DnspodStatus*) {
  return std::tuple{core::jsonrec::Field{"Status", &DnspodStatus::Status}};
}
constexpr auto JsonFields(const DnspodRecord*) {
  namespace jr = core::jsonrec;
  using R = DnspodRecord;
  return std::tuple{jr::Field{"ID", &R::ID},       jr::Field{"Name", &R::Name},   jr::Field{"Line", &R::Line},
                    jr::Field{"Line_ID", &R::LineID}, jr::Field{"Type", &R::Type},   jr::Field{"Value", &R::Value},
                    jr::Field{"Enabled", &R::Enabled}};
}
constexpr auto JsonFields(const DnspodRecordListResp*) {
  namespace jr = core::jsonrec;
  using R = DnspodRecordListResp;
  return std::tuple{jr::Field{"Status", &R::Status}, jr::Field{"Records", &R::Records}};
}

// Lookup codes that let the work go on: records found, or none yet.
constexpr const char* kCodeOk = "1";
constexpr const char* kCodeNoRecords = "10";

// Answers to any call that say the login itself was refused: -1 login
// failed, -8 locked after too many failed logins, 85 refused as a login from
// an unusual place. Dnspod locks API logins for an hour after 30 failures in
// 5 minutes and asks clients to stop at the first one.
bool loginRefused(const std::string& code) { return code == "-1" || code == "-8" || code == "85"; }
// -2: the account passed its API request limit.
constexpr const char* kCodeOverLimit = "-2";
constexpr int64_t kLoginHoldNanos = 3600 * kSecondNanos;

std::string statusMessage(const DnspodStatusBody& s) {
  return core::Sprintf("Code: %s, Message: %s", s.Code, s.Message);
}

}  // namespace

void Dnspod::Init(const config::DDNSTask& t) {
  DNSCommon::Init(t);
  TTL = TextTTL(t.TTL);
  createUpdateDomainFunc = [this](const std::string& type, const std::string& ip, config::Domain& d) {
    createUpdateDomain(type, ip, d);
  };
}

void Dnspod::createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain) {
  const bool intl = DNSConfig.Endpoint == config::kDnspodInternational;
  const std::string base = intl ? Endpoints().DnspodIntl : Endpoints().Dnspod;
  const std::string defaultLine = intl ? "default" : "默认";
  util::QueryValues common;
  common.Set("login_token", DNSConfig.ID + "," + DNSConfig.Secret);
  common.Set("format", "json");
  common.Set("domain", domain.DomainName);
  common.Set("sub_domain", domain.GetSubDomain());

  // The token travels in the form body; messages name the endpoint only.
  auto post = [&](const std::string& path, const util::QueryValues& form, auto& out) {
    util::HttpRequest req = ProviderRequest("POST", base + path);
    req.SetHeader("User-Agent", DnspodUserAgent(config::GetDDNSConfigure().ContactEmail));
    req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    req.Body = form.Encode();
    return util::GetHTTPResponse(send(req), base + path, out);
  };
  // A refused login or the request limit stops the whole task, not only
  // this domain: every further call would count against the account.
  auto refused = [&](const DnspodStatusBody& s) {
    if (loginRefused(s.Code)) {
      holdTask(kLoginHoldNanos, "Dnspod登录失败(" + statusMessage(s) + "), 任务暂停一小时; 修改或重新开关任务后立即重试");
    } else if (s.Code == kCodeOverLimit) {
      holdTask(kRateLimitHoldNanos, "Dnspod请求次数超出限制(" + statusMessage(s) + "), 任务暂停5分钟");
    } else {
      return false;
    }
    domainFailed(domain, statusMessage(s));
    return true;
  };

  DnspodRecordListResp list;
  if (auto st = post("/Record.List", common, list); !st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
    return;
  }
  if (refused(list.Status)) return;
  // Any other code must not lead to a create either: Dnspod locks accounts
  // that keep sending failing requests.
  if (list.Status.Code != kCodeOk && list.Status.Code != kCodeNoRecords) {
    domainFailed(domain, statusMessage(list.Status));
    return;
  }

  // false: the answer paused the task, so no further record is touched.
  auto change = [&](const std::string& path, util::QueryValues form) {
    form.Set("record_type", recordType);
    form.Set("value", ipAddr);
    form.Set("ttl", TTL);
    DnspodStatus resp;
    auto st = post(path, form, resp);
    if (!st.ok()) {
      domainFailed(domain, ErrorMessage(st.error()));
    } else if (refused(resp.Status)) {
      return false;
    } else if (resp.Status.Code != kCodeOk) {
      domainFailed(domain, statusMessage(resp.Status));
    } else {
      domainUpdated(domain);
    }
    return true;
  };

  // Record.List filters by name only: records of other types (the AAAA
  // beside an A, a TXT, an MX) are not this task's to rewrite.
  std::vector<const DnspodRecord*> mine;
  for (const DnspodRecord& r : list.Records)
    if (core::EqualFold(r.Type, recordType)) mine.push_back(&r);
  if (mine.empty()) {
    util::QueryValues form = common;
    form.Set("record_line", defaultLine);
    change("/Record.Create", form);
    return;
  }
  for (const DnspodRecord* r : mine) {
    if (config::SameAddress(r->Value, ipAddr)) {
      domainUnchanged(domain);
      continue;
    }
    // Each record keeps its own line (电信, 境外 ...): rewriting it on the
    // default line would move it there, or clash with the default record.
    util::QueryValues form = common;
    form.Set("record_id", r->ID);
    if (!r->LineID.empty()) {
      form.Set("record_line_id", r->LineID);
    } else {
      form.Set("record_line", r->Line.empty() ? defaultLine : r->Line);
    }
    if (!change("/Record.Modify", form)) return;
  }
}

std::string DnspodUserAgent(const std::string& contactEmail) {
  // Dnspod asks for "Name/Version(contact e-mail)". A hand-edited file may
  // hold anything: only a plain address goes into the header.
  std::string agent = util::UserAgent();
  if (config::ValidContactEmail(contactEmail)) agent += "(" + contactEmail + ")";
  return agent;
}

std::unique_ptr<DNS> NewDnspod() { return std::make_unique<Dnspod>(); }

}  // namespace tarnwick::ddns
