// Admin login: the login and logout handlers, the login-token guard and the
// process-wide login state (login key under a lock, failed logins counted
// per source in LoginGuesses). Every function may be called from any of the
// server's handler threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/guess_throttle.h"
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

// Logins from a source (PeerKey of the client address) are examined only
// while its failures are below this; then it is locked out until restart.
inline constexpr int32_t kMaxLoginFailures = 99;

// What LoginGuesses starts with: after three failures each attempt of the
// source waits for its turn, 250 ms doubling up to 4 s; 99 lock the source.
// Failures are never forgotten, not even after a success.
GuessPolicy LoginGuessPolicy();
// The failed logins per source.
GuessThrottle& LoginGuesses();

// Draws the token signing key; the server calls it once at start.
void InitLoginState();

// The failed logins counted for the source of this client address.
int32_t LoginFailureCount(std::string_view clientAddress);

}  // namespace tarnwick::web
