#include "web/login.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>

#include "config/password.h"
#include "config/store.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "ginutils/jwt.h"
#include "stringsp/random_string.h"
#include "web/testing/login_state.h"

namespace tarnwick::web {
namespace {

constexpr int kLoginKeyLength = 16;
constexpr std::chrono::seconds kTokenLifetime = std::chrono::hours(24);

core::Mutex loginKeyMutex;
std::string loginKey GUARDED_BY(loginKeyMutex);  // "" until the first login
std::atomic<int32_t> loginFailures{0};

// Drawn once per process; never leaves it. Empty only when the random
// source failed, and then no token can be made or accepted.
const std::string& signingKey() {
  static const std::string key = [] {
    auto k = ginutils::NewSigningKey(32);
    if (!k.ok()) {
      core::Logf("登录令牌签名密钥生成出错:%s", k.error());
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
  if (loginFailures.load() >= kMaxLoginFailures)
    return Reply::Fail("登录错误次数太多,后台登录功能已禁用,请重启程序.");

  const config::BaseConfigure base = config::GetBaseConfigure();
  // Both parts are always examined, so the reply time does not tell which
  // one was wrong.
  const bool accountOk = !base.AdminAccount.empty() && constantTimeEqual(in.Account, base.AdminAccount);
  const bool passwordOk = config::VerifyPassword(base.AdminPassword, in.Password);
  if (!accountOk || !passwordOk) {
    Reply r = Reply::Fail("登录失败,账号或密码有误");
    loginFailures.fetch_add(1);
    return r;
  }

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

int32_t LoginFailureCount() { return loginFailures.load(); }

// Declared in web/testing/login_state.h.
void ResetLoginStateForTest() {
  loginFailures.store(0);
  core::MutexLock lock(loginKeyMutex);
  loginKey.clear();
}

std::string CurrentLoginKeyForTest() { return currentLoginKey(); }
std::string SigningKeyForTest() { return signingKey(); }

void InitLoginState() { (void)signingKey(); }

}  // namespace tarnwick::web
