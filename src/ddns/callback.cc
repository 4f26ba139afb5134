// The callback provider: calls a user-defined URL ("ID") with an optional body
// template ("Secret"), placeholders filled in; keeps no records itself.
#include "ddns/providers.h"

#include "core/jsonrec.h"
#include "core/log.h"
#include "util/url.h"

namespace tarnwick::ddns {
namespace {

class Callback : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  std::string TTL;
};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// Fills the placeholders, values inserted as they are.
std::string replacePara(std::string tmpl, const std::string& ip, const config::Domain& d,
                        const std::string& recordType, const std::string& ttl) {
  replaceAll(tmpl, "#{ip}", ip);
  replaceAll(tmpl, "#{domain}", d.String());
  replaceAll(tmpl, "#{recordType}", recordType);
  replaceAll(tmpl, "#{ttl}", ttl);
  return tmpl;
}

}  // namespace

void Callback::Init(const config::DDNSTask& t) {
  DNSCommon::Init(t);
  TTL = TextTTL(t.TTL);
  createUpdateDomainFunc = [this](const std::string& type, const std::string& ip, config::Domain& d) {
    createUpdateDomain(type, ip, d);
  };
}

void Callback::createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain) {
  util::HttpRequest req;
  std::string contentType = "application/x-www-form-urlencoded";
  if (!DNSConfig.Secret.empty()) {
    req.Method = "POST";
    req.Body = replacePara(DNSConfig.Secret, ipAddr, domain, recordType, TTL);
    if (core::jsonrec::Parse(req.Body).ok()) contentType = "application/json";
  }
  const std::string filled = replacePara(DNSConfig.ID, ipAddr, domain, recordType, TTL);
  const auto url = util::ParseURL(filled);
  if (!url) {
    core::LogWarnf("Callback的URL不正确");
    return;
  }
  req.URL = url->String();
  // A callback given as https is never led on to plain http.
  req.HttpsRedirectsOnly = url->Scheme == "https";
  req.SetHeader("Content-Type", contentType);
  auto body = util::GetHTTPResponseOrg(util::SendHTTPRequest(req), filled);
  if (!body.ok()) {
    core::LogWarnf("Callback调用失败，Err：%s", body.error());
    domain.UpdateStatus = config::kUpdateFailStatus;
  } else {
    core::Logf("Callback调用成功, 返回数据: %s", util::BodyForMessage(*body));
    domain.UpdateStatus = config::kUpdatedStatus;
  }
}

std::unique_ptr<DNS> NewCallback() { return std::make_unique<Callback>(); }

}  // namespace tarnwick::ddns
