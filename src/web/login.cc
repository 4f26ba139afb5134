#include "web/login.h"

#include <openssl/crypto.h>

#include <chrono>

#include "config/password.h"
#include "config/store.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "ginutils/jwt.h"
#include "stringsp/random_string.h"
#include "web/peer_key.h"
#include "web/testing/login_state.h"

namespace tarnwick::web {
namespace {

constexpr int kLoginKeyLength = 16;
constexpr std::chrono::seconds kTokenLifetime = std::chrono::hours(24);

core::Mutex loginKeyMutex;
std::string loginKey GUARDED_BY(loginKeyMutex);  // "" until the first login

// Drawn once per process; never leaves it. Empty only when the random
// source failed, and then no token can be made or accepted.
const std::string& signingKey() {
  static const std::string key = [] {
    auto k = ginutils::NewSigningKey(32);
    if (!k.ok()) {
      core::LogErrorf("登录令牌签名密钥生成出错:%s", k.error());
      return std::string();
    }
    return std::move(*k);
  }();
  return key;
}

std::string currentLoginKey() {
  core::MutexLock lock(loginKeyMutex);
  return loginKey;
}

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

Reply refused() { return Reply::Ret(-1, "登录失效"); }

}  // namespace

std::string RenewLoginKey() {
  std::string fresh = stringsp::GetRandomString(kLoginKeyLength);
  core::MutexLock lock(loginKeyMutex);
  loginKey = fresh;
  return fresh;
}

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

  // From here on every earlier token fails the guard.
  const std::string key = RenewLoginKey();
  ginutils::Claims claims;
  claims["account"] = in.Account;
  claims["loginkey"] = key;
  auto token = ginutils::GetJWTTokenString(claims, signingKey(), kTokenLifetime);
  if (!token.ok()) return Reply::Fail("登录失败,token生成出错");
  return Reply::Ok("登录成功").With("token", boost::json::string(*token));
}

Reply logout(const Request&) {
  (void)RenewLoginKey();
  return Reply::Ok("已注销登录");
}

std::optional<Reply> CheckLoginToken(Request& req) {
  std::string token = req.Query("Authorization");
  if (token.empty()) token = req.Header("Authorization");  // whole value, no scheme word removed
  auto claims = ginutils::GetJWTToken(token, signingKey());
  if (!claims.ok()) return refused();
  const auto* account = claims->if_contains("account");
  const auto* key = claims->if_contains("loginkey");
  if (account == nullptr || !account->is_string() || key == nullptr || !key->is_string())
    return refused();
  const std::string_view acc(account->get_string());
  if (acc.empty() || acc != config::GetBaseConfigure().AdminAccount) return refused();
  const std::string current = currentLoginKey();
  if (current.empty() || !constantTimeEqual(std::string_view(key->get_string()), current))
    return refused();
  req.account = std::string(acc);
  return std::nullopt;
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
  core::MutexLock lock(loginKeyMutex);
  loginKey.clear();
}

std::string CurrentLoginKeyForTest() { return currentLoginKey(); }
std::string SigningKeyForTest() { return signingKey(); }

void InitLoginState() { (void)signingKey(); }

}  // namespace tarnwick::web
