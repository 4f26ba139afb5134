// The Cloudflare provider: JSON requests with a bearer API token.
#include "ddns/providers.h"

#include <optional>
#include <vector>

#include "core/format.h"
#include "config/public_address.h"
#include "ddns/provider_endpoints.h"

namespace tarnwick::ddns {
namespace {

class Cloudflare : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  int TTL = 0;
};

struct CloudflareRecord {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Content;
  bool Proxied = false;
  int TTL = 0;
};

// Only content and TTL change: a PATCH leaves the record's comment, tags and
// other settings as the user made them.
struct CloudflarePatch {
  std::string Content;
  int TTL = 0;
};

struct CloudflareZone {
  std::string ID;
  std::string Name;
  std::string Status;
  bool Paused = false;
};

// "messages" and "errors" are lists of objects ({"code", "message"}); they
// are kept as JSON so that any form the API sends reads.
struct CloudflareStatus {
  bool Success = false;
  boost::json::value Messages;
  boost::json::value Errors;
};

struct CloudflareZonesResp : CloudflareStatus {
  std::vector<CloudflareZone> Result;
};

struct CloudflareRecordsResp : CloudflareStatus {
  std::vector<CloudflareRecord> Result;
};

constexpr auto JsonFields(const CloudflareRecord*) {
  namespace jr = core::jsonrec;
  using R = CloudflareRecord;
  // A record to create has no id yet, and the API documents none in the body.
  return std::tuple{jr::Field{"id", &R::ID, jr::kOmitEmpty}, jr::Field{"name", &R::Name},
                    jr::Field{"type", &R::Type},       jr::Field{"content", &R::Content},
                    jr::Field{"proxied", &R::Proxied}, jr::Field{"ttl", &R::TTL}};
}
constexpr auto JsonFields(const CloudflarePatch*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"content", &CloudflarePatch::Content}, jr::Field{"ttl", &CloudflarePatch::TTL}};
}
constexpr auto JsonFields(const CloudflareZone*) {
  namespace jr = core::jsonrec;
  using R = CloudflareZone;
  return std::tuple{jr::Field{"ID", &R::ID}, jr::Field{"Name", &R::Name}, jr::Field{"Status", &R::Status},
                    jr::Field{"Paused", &R::Paused}};
}
constexpr auto JsonFields(const CloudflareStatus*) {
  namespace jr = core::jsonrec;
  using R = CloudflareStatus;
  return std::tuple{jr::Field{"Success", &R::Success}, jr::Field{"Messages", &R::Messages},
                    jr::Field{"Errors", &R::Errors}};
}
constexpr auto JsonFields(const CloudflareZonesResp*) {
  return std::tuple_cat(JsonFields(static_cast<const CloudflareStatus*>(nullptr)),
                        std::tuple{core::jsonrec::Field{"Result", &CloudflareZonesResp::Result}});
}
constexpr auto JsonFields(const CloudflareRecordsResp*) {
  return std::tuple_cat(JsonFields(static_cast<const CloudflareStatus*>(nullptr)),
                        std::tuple{core::jsonrec::Field{"Result", &CloudflareRecordsResp::Result}});
}

// The first error's "message", or `fallback`.
std::string failureText(const CloudflareStatus& s, const char* fallback) {
  if (const auto* list = s.Errors.if_array(); list && !list->empty()) {
    if (const auto* e = list->front().if_object()) {
      if (const auto* m = e->if_contains("message"); m && m->is_string()) return std::string(m->get_string());
    }
  }
  return fallback;
}

}  // namespace

void Cloudflare::Init(const config::DDNSTask& t) {
  DNSCommon::Init(t);
  TTL = IntTTL(t.TTL, 1);
  createUpdateDomainFunc = [this](const std::string& type, const std::string& ip, config::Domain& d) {
    createUpdateDomain(type, ip, d);
  };
}

void Cloudflare::createUpdateDomain(const std::string& recordType, const std::string& ipAddr,
                                    config::Domain& domain) {
  const std::string base = Endpoints().Cloudflare + "/client/v4/zones";
  auto request = [&](const char* method, const std::string& url, const std::optional<boost::json::value>& body,
                     auto& out) {
    util::HttpRequest req = ProviderRequest(method, url);
    req.SetHeader("Authorization", "Bearer " + DNSConfig.Secret);
    req.SetHeader("Content-Type", "application/json");
    if (body) req.Body = core::jsonrec::Serialize(*body);
    return util::GetHTTPResponse(send(req), url, out);
  };

  CloudflareZonesResp zones;
  const std::string zonesURL = core::Sprintf("%s?name=%s&status=%s&per_page=%s", base, domain.DomainName, "active", "50");
  if (auto st = request("GET", zonesURL, std::nullopt, zones); !st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
    return;
  }
  if (!zones.Success) {
    domainFailed(domain, failureText(zones, "zone not found"));
    return;
  }
  if (zones.Result.size() != 1) {
    // None, or several of the same name: which one is meant is unknown.
    domainFailed(domain, zones.Result.empty() ? "zone not found" : "zone not unique");
    return;
  }
  const std::string recordsURL = base + "/" + zones.Result.front().ID + "/dns_records";

  CloudflareRecordsResp records;
  const std::string lookupURL = core::Sprintf("%s?type=%s&name=%s&per_page=50", recordsURL, recordType, domain.String());
  if (auto st = request("GET", lookupURL, std::nullopt, records); !st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
    return;
  }
  if (!records.Success) {
    domainFailed(domain, failureText(records, "查询记录失败"));
    return;
  }

  auto outcome = [&](const core::Status& st, const CloudflareStatus& resp) {
    if (!st.ok()) {
      domainFailed(domain, ErrorMessage(st.error()));
    } else if (!resp.Success) {
      domainFailed(domain, failureText(resp, "更新失败"));
    } else {
      domainUpdated(domain);
    }
  };

  if (records.Result.empty()) {
    CloudflareRecord create;
    create.Name = domain.String();
    create.Type = recordType;
    create.Content = ipAddr;
    create.Proxied = false;
    create.TTL = TTL;
    CloudflareStatus resp;
    auto st = request("POST", recordsURL, core::jsonrec::ToValue(create), resp);
    outcome(st, resp);
    return;
  }
  for (const CloudflareRecord& r : records.Result) {
    if (config::SameAddress(r.Content, ipAddr)) {
      domainUnchanged(domain);
      continue;
    }
    CloudflareStatus resp;
    auto st = request("PATCH", recordsURL + "/" + r.ID, core::jsonrec::ToValue(CloudflarePatch{ipAddr, TTL}), resp);
    outcome(st, resp);
  }
}

std::unique_ptr<DNS> NewCloudflare() { return std::make_unique<Cloudflare>(); }

}  // namespace tarnwick::ddns
