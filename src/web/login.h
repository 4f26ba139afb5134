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
std::optional<Reply> CheckLoginToken(Request& req);

// Draws a fresh login key and makes it current, ending every earlier login;
// gives the new key. Called at login, at logout and whenever the
// administrator password changes.
std::string RenewLoginKey();

// Logins are examined only while the failure counter is below this.
inline constexpr int32_t kMaxLoginFailures = 99;

// Draws the token signing key; the server calls it once at start.
void InitLoginState();

// The login failure counter.
int32_t LoginFailureCount();

}  // namespace tarnwick::web
