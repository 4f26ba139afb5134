// The Dnspod provider: form POSTs authenticated by a login token ("ID,Secret").
#include "ddns/providers.h"

#include <vector>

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
  return std::tuple{jr::Field{"ID", &R::ID}, jr::Field{"Name", &R::Name}, jr::Field{"Type", &R::Type},
                    jr::Field{"Value", &R::Value}, jr::Field{"Enabled", &R::Enabled}};
}
constexpr auto JsonFields(const DnspodRecordListResp*) {
  namespace jr = core::jsonrec;
  using R = DnspodRecordListResp;
  return std::tuple{jr::Field{"Status", &R::Status}, jr::Field{"Records", &R::Records}};
}

// Lookup codes that let the work go on: records found, or none yet.
constexpr const char* kCodeOk = "1";
constexpr const char* kCodeNoRecords = "10";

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
  const std::string base = Endpoints().Dnspod;
  util::QueryValues common;
  common.Set("login_token", DNSConfig.ID + "," + DNSConfig.Secret);
  common.Set("format", "json");
  common.Set("domain", domain.DomainName);
  common.Set("sub_domain", domain.GetSubDomain());
  common.Set("record_type", recordType);

  // The token travels in the form body; messages name the endpoint only.
  auto post = [&](const std::string& path, const util::QueryValues& form, auto& out) {
    util::HttpRequest req = ProviderRequest("POST", base + path);
    req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    req.Body = form.Encode();
    return util::GetHTTPResponse(util::SendHTTPRequest(req), base + path, out);
  };

  DnspodRecordListResp list;
  if (auto st = post("/Record.List", common, list); !st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
    return;
  }
  // Any other code (a refused login above all) must not lead to a create:
  // Dnspod locks accounts that keep sending failing requests.
  if (list.Status.Code != kCodeOk && list.Status.Code != kCodeNoRecords) {
    domainFailed(domain, statusMessage(list.Status));
    return;
  }

  auto change = [&](const std::string& path, util::QueryValues form) {
    form.Set("record_line", "默认");
    form.Set("value", ipAddr);
    form.Set("ttl", TTL);
    DnspodStatus resp;
    auto st = post(path, form, resp);
    if (!st.ok()) {
      domainFailed(domain, ErrorMessage(st.error()));
    } else if (resp.Status.Code != kCodeOk) {
      domainFailed(domain, statusMessage(resp.Status));
    } else {
      domainUpdated(domain);
    }
  };

  if (list.Records.empty()) {
    change("/Record.Create", common);
    return;
  }
  for (const DnspodRecord& r : list.Records) {
    if (config::SameAddress(r.Value, ipAddr)) {
      domainUnchanged(domain);
      continue;
    }
    util::QueryValues form = common;
    form.Set("record_id", r.ID);
    change("/Record.Modify", form);
  }
}

std::unique_ptr<DNS> NewDnspod() { return std::make_unique<Dnspod>(); }

}  // namespace tarnwick::ddns
