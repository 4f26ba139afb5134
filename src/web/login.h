// Admin login: the login and logout handlers, the login-token guard and the
// process-wide login state (login key under a lock, failure counter atomic).
// Every function may be called from any of the server's handler threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/http.h"

namespace tarnwick::web {

// POST "/api/login" (no token guard).
Reply login(const Request& req);
// PUT "/api/logout" (no token guard).
Reply logout(const Request& req);

// The login-token guard: nullopt lets the request go on (and sets
// req.account); otherwise the reply {"msg":"登录失效","ret":-1}.
using Guard = std::function<std::optional<Reply>(Request& req)>;
Guard tokenCheck();
// The guard's check itself, for callers that hold a Request.
std::optional<Reply> CheckLoginToken(Request& req);

// Draws a fresh login key, ending every earlier login. Called at login,
// logout and whenever the administrator password changes.
void RenewLoginKey();

// Logins are examined only while the failure counter is below this.
inline constexpr int32_t kMaxLoginFailures = 99;

// For tests: the counter, and a fresh login state (counter 0, key empty).
int32_t LoginFailureCount();
void ResetLoginStateForTest();
// For tests: a token signed with this process's key, with the given claims'
// account and loginkey and an expiry `lifetimeSeconds` from now.
std::string CurrentLoginKeyForTest();
std::string SigningKeyForTest();

}  // namespace tarnwick::web
