#include "web/login.h"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>

#include "config/password.h"
#include "config/store.h"
#include "core/base64.h"
#include "core/local_time.h"
#include "core/log.h"
#include "ginutils/jwt.h"
#include "web/peer_key.h"
#include "web/sessions.h"
#include "web/testing/login_state.h"

namespace tarnwick::web {
namespace {

constexpr std::chrono::seconds kTokenLifetime = std::chrono::hours(24);

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct LoginRequest {
  std::string Account;
  std::string Password;
};
constexpr auto JsonFields(const LoginRequest*) {
  using R = LoginRequest;
  return std::tuple{
      core::jsonrec::Field{"Account", &R::Account},
      core::jsonrec::Field{"Password", &R::Password},
  };
}

// The refusal every old caller knows, with why the session ended in a
// header of its own (the body stays as it always was).
Reply refused(SessionEnd why) {
  Reply r = Reply::Ret(-1, "登录失效");
  if (why != SessionEnd::kOpen) r.WithHeader(std::string(kSessionEndHeader), std::string(SessionEndText(why)));
  return r;
}

// A token whose signature does not verify but whose claims read as one of
// ours was signed with a key this process does not have: one of an earlier
// start whose key was not kept (or a forgery, which learns nothing from
// being told so).
bool looksLikeOurToken(std::string_view token) {
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  auto payload = core::Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return false;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*payload, ec);
  if (ec || !v.is_object()) return false;
  const auto* key = v.as_object().if_contains("loginkey");
  return key != nullptr && key->is_string();
}

// The session id a verified token names, "" when it names none.
std::string sessionOf(const ginutils::Claims& claims) {
  const auto* key = claims.if_contains("loginkey");
  return key != nullptr && key->is_string() ? std::string(key->get_string()) : std::string();
}

std::string tokenOf(const Request& req) {
  std::string token = req.Query("Authorization");
  if (token.empty()) token = req.Header("Authorization");  // whole value, no scheme word removed
  return token;
}

}  // namespace

void EndEveryLogin() { Sessions().EndAll(SessionEnd::kCredentials); }

Reply login(const Request& req) {
  LoginRequest in;
  if (auto bad = ParseBody(req, in, [](const core::Error&) {
        return Reply::Fail("登录失败,登录请求解析出错");
      })) {
    return *bad;
  }
  // Counted per source, so a guessing loop locks out only itself; an IPv6
  // host counts as its /64.
  const std::string source = PeerKey(req.remoteIP);
  GuessThrottle& guesses = LoginGuesses();
  switch (guesses.Check(source)) {
    case GuessVerdict::kExamine:
      break;
    case GuessVerdict::kWait:
      return Reply::Fail("登录失败,尝试过于频繁,请稍后再试");
    case GuessVerdict::kLocked:
      return Reply::Fail("登录错误次数太多,后台登录功能已禁用,请重启程序.");
  }

  const config::BaseConfigure base = config::GetBaseConfigure();
  // Both parts are always examined, so the reply time does not tell which
  // one was wrong.
  const bool accountOk = !base.AdminAccount.empty() && constantTimeEqual(in.Account, base.AdminAccount);
  const bool passwordOk = config::VerifyPassword(base.AdminPassword, in.Password);
  if (!accountOk || !passwordOk) {
    // Only examined attempts are logged: one refused before its turn costs
    // nothing and would let a loop flood the log.
    core::LogWarnf("[%s]后台登录失败,账号或密码有误", req.remoteIP);
    if (guesses.Failed(source)) {
      core::LogWarnf("[%s]后台登录错误次数太多,已禁止该来源登录,直到程序重启", req.remoteIP);
    }
    return Reply::Fail("登录失败,账号或密码有误");
  }
  guesses.Succeeded(source);

  // Each login is a session of its own; earlier ones hold, up to the cap.
  // The token carries the session's id as its login key.
  SessionTable& sessions = Sessions();
  const std::string id =
      sessions.Begin(in.Account, req.Header("User-Agent"), req.remoteIP, core::NowSeconds());
  ginutils::Claims claims;
  claims["account"] = in.Account;
  claims["loginkey"] = id;
  auto token = ginutils::GetJWTTokenString(claims, sessions.SigningKey(), kTokenLifetime);
  if (!token.ok()) {
    sessions.End(id, SessionEnd::kLoggedOut);
    return Reply::Fail("登录失败,token生成出错");
  }
  return Reply::Ok("登录成功").With("token", boost::json::string(*token));
}

Reply logout(const Request& req) {
  // Ends the caller's own session only: without a token there is nothing
  // to end (anyone who can reach the port could otherwise log everyone out).
  auto claims = ginutils::GetJWTToken(tokenOf(req), Sessions().SigningKey());
  if (claims.ok()) {
    const std::string id = sessionOf(*claims);
    if (!id.empty()) Sessions().End(id, SessionEnd::kLoggedOut);
  }
  return Reply::Ok("已注销登录");
}

std::optional<Reply> CheckLoginToken(Request& req) {
  const std::string token = tokenOf(req);
  if (token.empty()) return refused(SessionEnd::kOpen);
  SessionTable& sessions = Sessions();
  auto claims = ginutils::GetJWTToken(token, sessions.SigningKey());
  if (!claims.ok()) {
    if (claims.error().Code() == ginutils::kExpiredCode) return refused(SessionEnd::kExpired);
    return refused(looksLikeOurToken(token) ? SessionEnd::kRestarted : SessionEnd::kUnknown);
  }
  const auto* account = claims->if_contains("account");
  const std::string id = sessionOf(*claims);
  if (account == nullptr || !account->is_string() || id.empty()) return refused(SessionEnd::kUnknown);
  const std::string_view acc(account->get_string());
  if (acc.empty() || acc != config::GetBaseConfigure().AdminAccount) return refused(SessionEnd::kCredentials);
  if (const SessionEnd why = sessions.Check(id, core::NowSeconds()); why != SessionEnd::kOpen) {
    return refused(why);
  }
  req.account = std::string(acc);
  req.session = id;
  return std::nullopt;
}

Reply sessionlist(const Request& req) {
  boost::json::array list;
  for (const SessionInfo& s : Sessions().List()) {
    boost::json::object o;
    o["Id"] = s.id;
    o["Account"] = s.account;
    o["Device"] = s.device;
    o["Address"] = s.address;
    o["LoginAt"] = s.loginAt;
    o["LastSeen"] = s.lastSeen;
    o["Current"] = s.id == req.session;
    list.emplace_back(std::move(o));
  }
  return Reply::Ret(0).With("data", std::move(list));
}

Reply deletesession(const Request& req) {
  const std::string id = req.Query("id");
  const SessionEnd why = id == req.session ? SessionEnd::kLoggedOut : SessionEnd::kRevoked;
  if (id.empty() || !Sessions().End(id, why)) return Reply::Fail("该登录会话不存在或已结束");
  return Reply::Ret(0);
}

Reply deleteallsessions(const Request&) {
  Sessions().EndAll(SessionEnd::kRevoked);
  return Reply::Ret(0);
}

GuessPolicy LoginGuessPolicy() {
  GuessPolicy p;
  p.forgetAfter = std::chrono::milliseconds(0);  // a lock that wore off would be no lock
  p.maxSources = 4096;                           // about half a MiB at most
  p.lockAfter = kMaxLoginFailures;
  p.forgetOnSuccess = false;
  return p;
}

GuessThrottle& LoginGuesses() {
  static GuessThrottle throttle(LoginGuessPolicy());
  return throttle;
}

int32_t LoginFailureCount(std::string_view clientAddress) {
  return LoginGuesses().Failures(PeerKey(clientAddress));
}

// Declared in web/testing/login_state.h.
void ResetLoginStateForTest() {
  LoginGuesses().Reset(LoginGuessPolicy());
  Sessions().ResetForTest();
}

std::string SigningKeyForTest() { return Sessions().SigningKey(); }

void InitLoginState() {
  // Once per process: a retried admin server must not read the file again
  // over the sessions it already holds.
  static std::once_flag opened;
  std::call_once(opened, [] {
    const std::string& conf = config::ConfigurePath();
    Sessions().Open(conf.empty() ? std::string() : LoginStatePath(conf));
  });
}

std::string LoginStatePath(const std::string& configurePath) { return configurePath + ".login"; }

}  // namespace tarnwick::web
