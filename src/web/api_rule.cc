#include "web/api_rule.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/format.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "core/local_time.h"
#include "rule/quota.h"
#include "rule/relay_rule.h"
#include "rule/rule_list.h"

namespace tarnwick::web {
namespace {

namespace jr = core::jsonrec;

// The body of POST and PUT: only what the handlers use, so the listing's
// own keys ("SubRuleList", "From", "Enable") sent back are ignored.
struct ruleRequest {
  std::string Name;
  std::string Mainconfigure;
  std::string RelayType;
  std::string ListenIP;
  std::string ListenPorts;
  std::string TargetIP;
  std::string TargetPorts;
  std::optional<std::vector<std::string>> BalanceTargetAddressList;
  base::RelayRuleOptions Options;
};

constexpr auto JsonFields(const ruleRequest*) {
  using R = ruleRequest;
  return std::tuple{
      jr::Field{"Name", &R::Name},
      jr::Field{"Mainconfigure", &R::Mainconfigure},
      jr::Field{"RelayType", &R::RelayType},
      jr::Field{"ListenIP", &R::ListenIP},
      jr::Field{"ListenPorts", &R::ListenPorts},
      jr::Field{"TargetIP", &R::TargetIP},
      jr::Field{"TargetPorts", &R::TargetPorts},
      jr::Field{"BalanceTargetAddressList", &R::BalanceTargetAddressList},
      jr::Field{"Options", &R::Options},
  };
}

// The rule string the request describes.
std::string mainConfigureOf(const ruleRequest& in) {
  rule::RelayRule r;
  r.RelayType = in.RelayType;
  r.ListenIP = in.ListenIP;
  r.ListenPorts = in.ListenPorts;
  r.TargetIP = in.TargetIP;
  r.TargetPorts = in.TargetPorts;
  r.BalanceTargetAddressList = in.BalanceTargetAddressList;
  return r.CreateMainConfigure();
}

// The listing's entity tag: FNV-1a over the reply body. A poller that sends
// it back in "If-None-Match" gets a bodiless 304 while nothing changed, which
// with a thousand idle rules saves half a megabyte per poll.
std::string listingTag(std::string_view body) {
  uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  std::string tag(18, '"');
  for (int i = 16; i >= 1; --i, h >>= 4) tag[i] = "0123456789abcdef"[h & 0xf];
  return tag;
}

// Whether an "If-None-Match" value (one tag, a list of them, or "*") names
// the tag. Weak tags compare as strong ones: the body is the whole entity.
bool tagMatches(std::string_view header, std::string_view tag) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view one = header.substr(at, end - at);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
    at = end + 1;
  }
  return false;
}

Reply conditional(const Request& req, Reply full) {
  const std::string tag = listingTag(full.body);
  if (req.HasHeader("If-None-Match") && tagMatches(req.Header("If-None-Match"), tag)) {
    return Reply::Empty(304).WithHeader("ETag", tag);
  }
  return std::move(full).WithHeader("ETag", tag);
}

// A listing row: the rule's own record plus its proxies' rows (given, so a
// caller may blank the live figures first) and, for a rule with a quota,
// its use.
boost::json::object listingRow(const rule::RelayRule& r,
                               const std::vector<rule::RelayRuleProxyInfo>& proxies) {
  boost::json::object row = jr::ToValue(r).as_object();
  row["ProxyList"] = proxies.empty() ? boost::json::value(nullptr) : jr::ToValue(proxies);
  // Only a rule with a quota has the key, so other rows read as before.
  if (auto q = rule::DefaultQuotaBook().View(r, core::NowSeconds())) row["Quota"] = jr::ToValue(*q);
  return row;
}

}  // namespace

Reply rulelist(const Request& req) {
  // Written row by row while the list is read: a copy of every record and
  // a JSON tree of the whole listing would cost several times the reply.
  std::string body = R"({"data":[)";
  bool any = false;
  rule::VisitRelayRules([&](const rule::RelayRule& kept) {
    const rule::RelayRule r = kept.Expanded();
    if (any) body += ',';
    body += jr::Serialize(listingRow(r, rule::ProxyRows(r)));
    any = true;
  });
  if (!any) return conditional(req, Reply::Ret(0).With("data", nullptr));
  body += R"(],"ret":0})";
  return conditional(req, Reply::JsonText(std::move(body)));
}

Reply rulecounters(const Request& req) {
  // Per rule in list order, per proxy: [connections, in, out]. "shape" is
  // the tag of the listing with those three figures blanked: while it stays,
  // the rows a poller holds are still right but for the figures here.
  std::string data;
  std::string shape;
  rule::VisitRelayRules([&](const rule::RelayRule& kept) {
    const rule::RelayRule r = kept.Expanded();
    std::vector<rule::RelayRuleProxyInfo> proxies = rule::ProxyRows(r);
    data += data.empty() ? "[[" : ",[";
    for (size_t i = 0; i < proxies.size(); ++i) {
      auto& p = proxies[i];
      data += core::Sprintf("%s[%d,%d,%d]", i ? "," : "", p.CurrentConnections, p.TrafficIn, p.TrafficOut);
      p.CurrentConnections = p.TrafficIn = p.TrafficOut = 0;
    }
    data += ']';
    shape += jr::Serialize(listingRow(r, proxies));
  });
  std::string body = data.empty() ? R"({"data":null)" : R"({"data":)" + data + "]";
  body += R"(,"ret":0,"shape":)" + listingTag(shape) + "}";
  return conditional(req, Reply::JsonText(std::move(body)));
}

Reply addrule(const Request& req) {
  ruleRequest in;
  if (auto bad = ParseBody(req, in, [](const core::Error& e) {
        return Reply::Fail(core::Sprintf("请求解析出错:%s", e));
      })) {
    return *bad;
  }
  auto created = rule::CreateRuleByConfigureAndOptions(in.Name, mainConfigureOf(in), in.Options);
  if (!created.ok()) return Reply::Fail(core::Sprintf("创建转发规则出错:%s", created.error()));
  const rule::RelayRule& r = *created;

  auto added = rule::AddRuleToGlobalRuleList(true, {r});
  if (!added.Duplicates.empty()) {
    return Reply::Fail(core::Sprintf("添加转发规则出错:%s", added.Duplicates));
  }
  const bool saved = added.SaveStatus.ok();

  auto enabled = rule::EnableRelayRuleByKey(r.MainConfigure);
  if (!enabled.ok()) return Reply::Ok(core::Sprintf("启用规则出错:%s", enabled.error()));

  core::Logf("添加转发规则[%s][%s]成功", r.Name, r.MainConfigure);
  return Reply::Ok("添加规则并启用成功")
      .With("syncres", saved ? "" : "保存配置文件出错,请检查配置文件设置");
}

Reply alterrule(const Request& req) {
  ruleRequest in;
  if (auto bad = ParseBody(req, in, [](const core::Error& e) {
        return Reply::Fail(core::Sprintf("修改请求解析出错:%s", e));
      })) {
    return *bad;
  }
  const std::string& oldKey = in.Mainconfigure;
  auto created = rule::CreateRuleByConfigureAndOptions(in.Name, mainConfigureOf(in), in.Options);
  if (!created.ok()) {
    return Reply::Fail(core::Sprintf("修改转发规则[%s]时出错:%s", oldKey, created.error()));
  }
  const rule::RelayRule& r = *created;

  auto altered = rule::AlterRuleInGlobalRuleListByKey(oldKey, r);
  if (!altered.ok()) {
    return Reply::Fail(core::Sprintf("修改转发规则[%s]时出错:%s", oldKey, altered.error()));
  }
  const bool saved = *altered;

  // The new rule runs whatever the old one's state was.
  auto enabled = rule::EnableRelayRuleByKey(r.MainConfigure);
  if (!enabled.ok()) {
    return Reply::Ok(core::Sprintf("修改转发规则成功,但启用规则时出错:%s", enabled.error()));
  }

  core::Logf("修改转发规则[%s][%s]成功", r.Name, r.MainConfigure);
  return Reply::Ok("修改转发规则成功").With("syncres", saved ? "" : "同步修改规则数据到配置文件出错");
}

Reply deleterule(const Request& req) {
  const std::string key = req.Query("rule");
  // Stops the proxies first; a rule that is gone already is reported below.
  auto disabled = rule::DisableRelayRuleByKey(key);
  (void)disabled;
  auto deleted = rule::DeleteGlobalRuleByKey(key);
  if (!deleted.ok()) return Reply::Fail(core::Sprintf("删除转发规则出错:%s", deleted.error()));
  return Reply::Ok("删除成功").With("syncres", *deleted ? "" : "同步规则信息到配置文件出错");
}

Reply enablerule(const Request& req) {
  const std::string enable = req.Query("enable");
  const std::string key = req.Query("key");
  auto r = enable == "true" ? rule::EnableRelayRuleByKey(key) : rule::DisableRelayRuleByKey(key);
  if (!r.ok()) return Reply::Fail(core::Sprintf("开关规则出错:%s", r.error()));
  core::Logf("[%s] relayRule[%s][%s]", enable, r->Name, r->MainConfigure);
  return Reply::Ok("").With("syncres", r->Saved ? "" : "同步规则状态到配置文件出错");
}

}  // namespace tarnwick::web
