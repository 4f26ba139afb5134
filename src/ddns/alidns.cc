// The Alidns provider (also serves every provider name no other claims):
// signed GET requests with every parameter in the query.
#include "ddns/providers.h"

#include <vector>

#include "config/public_address.h"
#include "ddns/provider_endpoints.h"
#include "util/aliyun_signer.h"

namespace tarnwick::ddns {
namespace {

class Alidns : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);
  template <class T>
  core::Status request(util::QueryValues params, T& out);

  std::string TTL;
};

struct AlidnsRecord {
  std::string DomainName;
  std::string RecordID;
  std::string Value;
};

struct AlidnsDomainRecords {
  std::vector<AlidnsRecord> Record;
};

struct AlidnsSubDomainRecords {
  int64_t TotalCount = 0;
  AlidnsDomainRecords DomainRecords;
};

struct AlidnsResp {
  std::string RecordID;
  std::string RequestID;
};

constexpr auto JsonFields(const AlidnsRecord*) {
  namespace jr = core::jsonrec;
  using R = AlidnsRecord;
  return std::tuple{jr::Field{"DomainName", &R::DomainName}, jr::Field{"RecordID", &R::RecordID},
                    jr::Field{"Value", &R::Value}};
}
constexpr auto JsonFields(const AlidnsDomainRecords*) {
  return std::tuple{core::jsonrec::Field{"Record", &AlidnsDomainRecords::Record}};
}
constexpr auto JsonFields(const AlidnsSubDomainRecords*) {
  namespace jr = core::jsonrec;
  using R = AlidnsSubDomainRecords;
  return std::tuple{jr::Field{"TotalCount", &R::TotalCount}, jr::Field{"DomainRecords", &R::DomainRecords}};
}
constexpr auto JsonFields(const AlidnsResp*) {
  namespace jr = core::jsonrec;
  using R = AlidnsResp;
  return std::tuple{jr::Field{"RecordID", &R::RecordID}, jr::Field{"RequestID", &R::RequestID}};
}

// The error answer's "Code" ("Throttling.User", "InvalidAccessKeyId.NotFound" ...).
struct AlidnsError {
  std::string Code;
};
constexpr auto JsonFields(const AlidnsError*) { return std::tuple{core::jsonrec::Field{"Code", &AlidnsError::Code}}; }

// Alidns's answers to a caller over its request rate: "Throttling",
// "Throttling.User", "Throttling.Api" and the like.
bool throttled(const core::Result<util::HttpResponse>& sent) {
  if (!sent.ok() || sent->Status <= 299) return false;
  AlidnsError e;
  if (!core::jsonrec::Read(sent->Body, e).ok()) return false;
  return e.Code == "Throttling" || e.Code.rfind("Throttling.", 0) == 0;
}

}  // namespace

// One signed call; messages name the API host only (the query holds the
// access key id and the signature).
template <class T>
core::Status Alidns::request(util::QueryValues params, T& out) {
  util::AliyunSigner(DNSConfig.ID, DNSConfig.Secret, params);
  const std::string base = Endpoints().Alidns;
  util::HttpRequest req = ProviderRequest("GET", base + "/?" + util::AliyunCanonicalQuery(params));
  const core::Result<util::HttpResponse> sent = send(req);
  if (throttled(sent)) holdTask(kRateLimitHoldNanos, "Alidns限制请求频率(Throttling), 任务暂停5分钟");
  return util::GetHTTPResponse(sent, base, out);
}

void Alidns::Init(const config::DDNSTask& t) {
  DNSCommon::Init(t);
  TTL = TextTTL(t.TTL);
  createUpdateDomainFunc = [this](const std::string& type, const std::string& ip, config::Domain& d) {
    createUpdateDomain(type, ip, d);
  };
}

void Alidns::createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain) {
  util::QueryValues lookup;
  lookup.Set("Action", "DescribeSubDomainRecords");
  lookup.Set("DomainName", domain.DomainName);
  // The full name; for the zone itself that is the zone alone ("@.zone" is
  // not a name Alidns knows).
  lookup.Set("SubDomain", domain.String());
  lookup.Set("Type", recordType);
  AlidnsSubDomainRecords records;
  if (auto st = request(lookup, records); !st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
    return;
  }

  util::QueryValues change;
  change.Set("RR", domain.GetSubDomain());
  change.Set("Type", recordType);
  change.Set("Value", ipAddr);
  change.Set("TTL", TTL);
  if (records.TotalCount < 1) {
    change.Set("Action", "AddDomainRecord");
    change.Set("DomainName", domain.DomainName);
  } else {
    if (records.DomainRecords.Record.empty()) {
      // A count without records: updating blindly could duplicate the record.
      domainFailed(domain, "查询记录结果不完整: TotalCount大于0但没有记录");
      return;
    }
    const AlidnsRecord& first = records.DomainRecords.Record.front();
    if (config::SameAddress(first.Value, ipAddr)) {
      domainUnchanged(domain);
      return;
    }
    change.Set("Action", "UpdateDomainRecord");
    change.Set("RecordId", first.RecordID);
  }
  AlidnsResp resp;
  if (auto st = request(change, resp); !st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
  } else if (resp.RecordID.empty()) {
    domainFailed(domain, "返回的RecordId为空");
  } else {
    domainUpdated(domain);
  }
}

std::unique_ptr<DNS> NewAlidns() { return std::make_unique<Alidns>(); }

}  // namespace tarnwick::ddns
