#include "web/api_whitelist.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/list_address.h"
#include "config/safe_list.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "web/api_util.h"
#include "web/guess_throttle.h"
#include "web/peer_key.h"

namespace tarnwick::web {
namespace {

namespace jr = core::jsonrec;

int32_t lifeOf(const Request& req) { return LifeHoursOf(req.Query("life")); }

template <class Item>
boost::json::value entriesValue(const std::vector<Item>& entries) {
  if (entries.empty()) return nullptr;
  return jr::ToValue(entries);
}

// Adding an address in a spelling no client arrives with would store an entry
// that never matches; deleting takes any text, so such entries of a
// hand-edited file can still be removed.
// A "comment" parameter, even empty, replaces the entry's comment; without
// one a renewal keeps it.
template <class Add>
Reply flush(const Request& req, Add add) {
  const std::string ip = req.Query("ip");
  if (auto bad = config::CheckListAddress(ip); !bad.ok()) return Reply::Fail(bad.error().Message());
  std::optional<std::string> comment;
  if (req.HasQuery("comment")) {
    comment = TrimSpace(req.Query("comment"));
    if (auto bad = config::CheckListComment(*comment); !bad.ok()) return Reply::Fail(bad.error().Message());
  }
  const config::ListAddResult r = add(ip, lifeOf(req), comment);
  if (!r.SaveStatus.ok()) return Reply::Fail("刷新IP有效期出错");
  return Reply::Ret(0).With("data", JsonText(r.EffectiveTime));
}

template <class Set>
Reply comment(const Request& req, Set set) {
  const std::string text = TrimSpace(req.Query("comment"));
  if (auto bad = config::CheckListComment(text); !bad.ok()) return Reply::Fail(bad.error().Message());
  const core::Status st = set(req.Query("ip"), text);
  if (st.ok()) return Reply::Ret(0);
  if (st.error().Code() == ENOENT) return Reply::Fail(st.error().Message());
  return Reply::Fail("保存备注出错");
}

}  // namespace

Reply commentwhitelist(const Request& req) { return comment(req, config::WhiteListSetComment); }
Reply commentblacklist(const Request& req) { return comment(req, config::BlackListSetComment); }

Reply whitelistConfigure(const Request&) {
  config::WhiteListBaseConfigure c = config::GetWhiteListBaseConfigure();
  c.BasicPassword.clear();  // the stored password never leaves the process
  return Reply::Ret(0).With("data", jr::ToValue(c));
}

Reply alterWhitelistConfigure(const Request& req) {
  config::WhiteListBaseConfigure in;
  if (auto bad = ParseBody(req, in, [](const core::Error&) { return Reply::Fail("修改请求解析出错"); })) {
    return *bad;
  }
  const std::string account = TrimSpace(in.BasicAccount);
  // An empty password keeps the stored one; the store does that itself when
  // handed the empty text, so only its presence is checked here.
  const bool havePassword =
      !in.BasicPassword.empty() || !config::GetWhiteListBaseConfigure().BasicPassword.empty();
  if (account.empty() || !havePassword) return Reply::Fail("账号或密码不能为空");
  if (!config::SetWhiteListBaseConfigure(in.ActivelifeDuration, in.URL, account, in.BasicPassword)
           .ok()) {
    return Reply::Fail("保存白名单配置出错");
  }
  return Reply::Ret(0);
}

Reply querywhitelist(const Request&) {
  return Reply::Ret(0).With("data", entriesValue(config::GetWhiteList()));
}

Reply flushwhitelist(const Request& req) { return flush(req, config::WhiteListAdd); }

Reply deletewhitelist(const Request& req) {
  if (!config::WhiteListDelete(req.Query("ip")).ok()) return Reply::Fail("删除白名单指定IP出错");
  return Reply::Ret(0);
}

Reply queryblacklist(const Request&) {
  return Reply::Ret(0).With("data", entriesValue(config::GetBlackList()));
}

Reply flushblacklist(const Request& req) { return flush(req, config::BlackListAdd); }

Reply deleteblacklist(const Request& req) {
  if (!config::BlackListDelete(req.Query("ip")).ok()) return Reply::Fail("删除黑名单指定IP出错");
  return Reply::Ret(0);
}

std::optional<Reply> whitelistBasicAuth(const Request& req) {
  const config::WhiteListBaseConfigure conf = config::GetWhiteListBaseConfigure();
  // "/wl" has no segment; it matches only an empty configured one.
  if (req.Param("url") != conf.URL) return Reply::Empty(404);
  auto challenge = [] {
    return Reply::Empty(401).WithHeader("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
  };
  // A password check costs milliseconds of CPU by design: a guessing loop
  // gets one per turn of its source, not one per request.
  // A request without credentials (a browser's first one) guesses nothing.
  if (!req.HasHeader("Authorization")) return challenge();
  const std::string source = PeerKey(req.remoteIP);
  GuessThrottle& guesses = SelfServiceGuesses();
  if (!guesses.Admit(source)) return challenge();
  if (!config::WhiteListBasicAuthMatch(conf, req.Header("Authorization"))) {
    // Checked failures only: a turn that was not given costs nothing to log.
    core::LogWarnf("[%s]白名单自助验证失败,账号或密码有误", req.remoteIP);
    guesses.Failed(source);
    return challenge();
  }
  guesses.Succeeded(source);
  return std::nullopt;
}

Reply whilelistAdd(const Request& req) {
  const std::string& ip = req.remoteIP;  // the TCP peer, never a forwarding header
  const config::ListAddResult r = config::WhiteListAdd(ip, 0);
  if (!r.SaveStatus.ok()) return Reply::Fail("记录白名单IP出错");
  return Reply::Ok("IP已记录进白名单").With("ip", JsonText(ip)).With(" effective_time", JsonText(r.EffectiveTime));
}

Reply whitelistSelfService(const Request& req) {
  if (auto refused = whitelistBasicAuth(req)) return std::move(*refused);
  return whilelistAdd(req);
}

}  // namespace tarnwick::web
