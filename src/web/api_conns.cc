#include "web/api_conns.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/conn_list.h"
#include "config/safe_list.h"
#include "core/format.h"
#include "core/log.h"
#include "rule/rule_list.h"
#include "web/api_util.h"

namespace tarnwick::web {
namespace {

// A page holds at most this many rows; without "limit", kDefaultPage.
constexpr int64_t kMaxPage = 1000;
constexpr int64_t kDefaultPage = 100;

boost::json::object rowOf(const base::ConnInfo& c) {
  boost::json::object o;
  o["Id"] = c.Id;
  o["Proxy"] = JsonText(c.Proxy);
  o["Protocol"] = JsonText(c.Protocol);
  o["Client"] = JsonText(c.Client);
  o["Target"] = JsonText(c.Target);
  o["Start"] = c.Start;
  o["Last"] = c.Last;
  o["In"] = c.In;
  o["Out"] = c.Out;
  o["Loop"] = c.Loop;
  return o;
}

// The proxies of the rule with this key; nullopt when there is no such rule.
std::optional<std::vector<std::shared_ptr<base::Proxy>>> proxiesOf(const std::string& key) {
  std::optional<std::vector<std::shared_ptr<base::Proxy>>> out;
  rule::VisitRelayRules([&](const rule::RelayRule& r) {
    if (out || r.MainConfigure != key) return;
    out.emplace();
    if (r.proxyList) *out = *r.proxyList;
  });
  return out;
}

std::optional<uint64_t> idOf(const Request& req) {
  const auto v = ParseDecimalInt64(req.Query("id"));
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

Reply gone(const Request& req) {
  return Reply::Fail(core::Sprintf("连接[%s]不存在或已结束", req.Query("id")));
}

}  // namespace

Reply ruleconnections(const Request& req) {
  const std::string key = req.Query("key");
  const auto proxies = proxiesOf(key);
  if (!proxies) return Reply::Fail(core::Sprintf("规则[%s]不存在", key));
  const int64_t offset = std::max<int64_t>(0, ParseDecimalInt64(req.Query("offset")).value_or(0));
  int64_t limit = ParseDecimalInt64(req.Query("limit")).value_or(kDefaultPage);
  limit = std::clamp<int64_t>(limit, 0, kMaxPage);
  const base::ConnPage page = base::ListConnections(*proxies, offset, limit);
  if (!page.Complete) return Reply::Fail("读取连接列表超时");
  boost::json::array rows;
  for (const base::ConnInfo& c : page.Rows) rows.push_back(rowOf(c));
  boost::json::object data;
  data["Total"] = page.Total;
  data["Offset"] = offset;
  data["Connections"] = std::move(rows);
  return Reply::Ret(0).With("data", std::move(data));
}

Reply closeconnection(const Request& req) {
  const auto id = idOf(req);
  if (!id) return gone(req);
  const auto closed = base::CloseConnection(*id);
  if (!closed) return gone(req);
  return Reply::Ok("连接已关闭").With("data", rowOf(*closed));
}

// The client goes on the blacklist of a blacklist rule (and of one without
// a mode), or off the whitelist of a whitelist rule, so the admission check
// refuses its next connection or datagram; then the current one is closed.
// "life" (hours) is the blacklist entry's, as for PUT "/api/blacklist/flush";
// a whitelist delete has none.
Reply blockconnection(const Request& req) {
  const auto id = idOf(req);
  if (!id) return gone(req);
  const auto found = base::FindConnection(*id);
  if (!found) return gone(req);
  core::Status saved;
  std::string done;
  if (found->SafeMode == "whitelist") {
    saved = config::WhiteListDelete(found->ClientHost);
    done = "whitelist";
  } else if (found->SafeMode.empty() || found->SafeMode == "blacklist") {
    const config::ListAddResult r = config::BlackListAdd(found->ClientHost, LifeHoursOf(req.Query("life")));
    saved = r.SaveStatus;
    done = "blacklist";
  }
  // Any other mode refuses every client already.
  core::Logf("[%s]客户端[%s]已被管理员阻止(%s)", found->Proxy, found->ClientHost, done);
  const auto closed = base::CloseConnection(*id);
  return Reply::Ok("已阻止客户端")
      .With("data", rowOf(closed ? *closed : *found))
      .With("syncres", saved.ok() ? "" : "同步名单到配置文件出错");
}

}  // namespace tarnwick::web
