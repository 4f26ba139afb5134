#include "config/webhook.h"

#include <algorithm>
#include <cerrno>

#include "core/jsonrec.h"
#include "core/log.h"
#include "util/http_client.h"
#include "util/query_encoding.h"
#include "util/url.h"

namespace tarnwick::config {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

}  // namespace

std::string WebhookResult(const Domains& domains) {
  if (!domains.IpDomains) return kUpdateNoChangeStatus;
  bool updated = false;
  for (const Domain& d : *domains.IpDomains) {
    if (d.UpdateStatus == kUpdateFailStatus) return kUpdateFailStatus;
    if (d.UpdateStatus == kUpdatedStatus) updated = true;
  }
  return updated ? kUpdatedStatus : kUpdateNoChangeStatus;
}

namespace {

int statusRank(const std::string& status) {
  if (status == kUpdateFailStatus) return 3;
  if (status == kUpdatedStatus) return 2;
  if (status == kUpdateNoChangeStatus) return 1;
  return 0;
}

}  // namespace

Domains MergeFamilyResults(const std::vector<Domains>& families) {
  if (families.empty()) return {};
  Domains out = families.front();
  for (size_t i = 1; i < families.size(); ++i) {
    const Domains& more = families[i];
    if (!more.IpAddr.empty()) out.IpAddr += (out.IpAddr.empty() ? "" : ",") + more.IpAddr;
    if (!more.IpDomains) continue;
    if (!out.IpDomains) out.IpDomains.emplace();
    for (const Domain& d : *more.IpDomains) {
      auto same = std::find_if(out.IpDomains->begin(), out.IpDomains->end(),
                               [&](const Domain& o) { return o.String() == d.String(); });
      if (same == out.IpDomains->end()) {
        out.IpDomains->push_back(d);
      } else if (statusRank(d.UpdateStatus) > statusRank(same->UpdateStatus)) {
        *same = d;
      }
    }
  }
  return out;
}

std::string WebhookReplacePara(const Domains& domains, std::string_view tmpl, std::string_view result) {
  std::string names;
  if (domains.IpDomains) {
    for (const Domain& d : *domains.IpDomains) {
      if (!names.empty()) names += ',';
      names += d.String();
    }
  }
  std::string out(tmpl);
  replaceAll(out, "#{ipAddr}", domains.IpAddr);
  replaceAll(out, "#{ipResult}", result);
  replaceAll(out, "#{ipDomains}", names);
  return out;
}

std::string WebhookRequestURL(std::string_view filledURL) {
  // The query is taken apart before the rest is parsed: it is written again
  // anyway, so a filled-in value with a blank in it is no reason to refuse.
  std::string_view rest = filledURL.substr(0, filledURL.find('#'));
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto u = util::ParseURL(rest);
  if (!u) return {};
  // The path stays as written: decoding it would turn "%20" into a blank
  // (no longer a valid URL) and "%2F" into a separator (another target).
  // Only the query is written again, so filled-in values travel encoded.
  return u->Scheme + "://" + u->HostPort() + u->Path + "?" + util::ParseQuery(query).Encode();
}

core::Result<util::HttpRequest> WebhookRequest(const DDNSTask& task, const Domains& domains,
                                               std::string_view result) {
  util::HttpRequest req;
  std::string contentType = "application/x-www-form-urlencoded";
  if (!task.WebhookRequestBody.empty()) {
    req.Method = "POST";
    req.Body = WebhookReplacePara(domains, task.WebhookRequestBody, result);
    if (core::jsonrec::Parse(req.Body).ok()) contentType = "application/json";
  }
  req.URL = WebhookRequestURL(WebhookReplacePara(domains, task.WebhookURL, result));
  if (req.URL.empty()) return core::Error(EINVAL, "Webhook配置中的URL不正确");
  req.SetHeader("Content-Type", contentType);
  return req;
}

void ExecWebhook(const DDNSTask& task, const Domains& domains) {
  if (task.WebhookURL.empty()) return;
  const std::string result = WebhookResult(domains);
  if (result == kUpdateNoChangeStatus) return;

  auto req = WebhookRequest(task, domains, result);
  if (!req.ok()) {
    core::LogWarnf("%s", req.error());
    return;
  }
  const std::string filled = WebhookReplacePara(domains, task.WebhookURL, result);
  auto body = util::GetHTTPResponseOrg(util::SendHTTPRequest(*req), filled);
  if (!body.ok()) {
    core::LogWarnf("Webhook调用失败，Err：%s", body.error());
  } else {
    core::Logf("Webhook调用成功, 返回数据: %s", util::BodyForMessage(*body));
  }
}

core::Result<util::HttpResponse> TestWebhook(const DDNSTaskInfo& task) {
  if (task.WebhookURL.empty()) return core::Error(EINVAL, "Webhook URL为空");
  std::vector<Domains> families{task.DomainsInfo};
  if (task.IPv6DomainsInfo) families.push_back(*task.IPv6DomainsInfo);
  const Domains domains = MergeFamilyResults(families);
  auto req = WebhookRequest(task, domains, WebhookResult(domains));
  if (!req.ok()) return req.error();
  return util::SendHTTPRequest(*req);
}

}  // namespace tarnwick::config
