// Admin login: the login and logout handlers, the login-token guard and the
// process-wide login state (the sessions of web/sessions.h, failed logins
// counted per source in LoginGuesses). Every function may be called from any
// of the server's handler threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/guess_throttle.h"
#include "web/http.h"

namespace tarnwick::web {

// POST "/api/login" (no token guard).
Reply login(const Request& req);
// PUT "/api/logout" (no token guard): ends the session of the token sent,
// if any.
Reply logout(const Request& req);

// The login-token guard: nullopt lets the request go on (and sets
// req.account and req.session); otherwise the reply
// {"msg":"登录失效","ret":-1} with the header X-Session-End naming why the
// session ended ("restarted", "expired", "logout", "revoked", "password",
// "evicted", "unknown"; none when no token was sent).
std::optional<Reply> CheckLoginToken(Request& req);

// Ends every session. Called whenever the administrator account or
// password changes.
void EndEveryLogin();

// GET "/api/sessions": the open sessions, {"data":[...],"ret":0}.
Reply sessionlist(const Request& req);
// DELETE "/api/session?id=...": ends one session (the caller's own too).
Reply deletesession(const Request& req);
// DELETE "/api/sessions": ends every session, the caller's own included.
Reply deleteallsessions(const Request& req);

// Logins from a source (PeerKey of the client address) are examined only
// while its failures are below this; then it is locked out until restart.
inline constexpr int32_t kMaxLoginFailures = 99;

// What LoginGuesses starts with: after three failures each attempt of the
// source waits for its turn, 250 ms doubling up to 4 s; 99 lock the source.
// Failures are never forgotten, not even after a success.
GuessPolicy LoginGuessPolicy();
// The failed logins per source.
GuessThrottle& LoginGuesses();

// Reads the login state file beside the configuration (or draws a fresh
// signing key when there is none); the server calls it at start.
void InitLoginState();
// The login state file of a configuration file: "<configuration>.login".
std::string LoginStatePath(const std::string& configurePath);

// The failed logins counted for the source of this client address.
int32_t LoginFailureCount(std::string_view clientAddress);

}  // namespace tarnwick::web
