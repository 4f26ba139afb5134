// Admin API over the whitelist, the blacklist and the self-service whitelist
// settings, plus the self-service path itself ("/wl", "/wl/:url"). Plain
// handlers, run on the admin server's handler threads; all state lives in
// the configuration store under its lock.
#pragma once

#include <optional>

#include "web/http.h"

namespace tarnwick::web {

Reply whitelistConfigure(const Request& req);       // GET "/api/whitelist/configure"
Reply alterWhitelistConfigure(const Request& req);  // PUT "/api/whitelist/configure"
Reply querywhitelist(const Request& req);           // GET "/api/whitelist"
Reply flushwhitelist(const Request& req);           // PUT "/api/whitelist/flush"
Reply deletewhitelist(const Request& req);          // DELETE "/api/whitelist"
Reply queryblacklist(const Request& req);           // GET "/api/blacklist"
Reply flushblacklist(const Request& req);           // PUT "/api/blacklist/flush"
Reply deleteblacklist(const Request& req);          // DELETE "/api/blacklist"
// PUT "/api/whitelist/comment" and "/api/blacklist/comment", queries "ip"
// and "comment": sets the entry's comment (empty removes it), keeps its time.
Reply commentwhitelist(const Request& req);
Reply commentblacklist(const Request& req);

// The self-service path's gate: 404 (empty body) when the path segment is not
// the configured one, checked before any credential; 401 with the Basic
// challenge when the "Authorization" header does not carry the configured
// account and password. Failures count per source address (PeerKey of the
// client address): past the first few, an attempt before its turn gets the
// 401 without its credentials being examined (SelfServiceGuesses). nullopt
// lets the request through.
std::optional<Reply> whitelistBasicAuth(const Request& req);
// Whitelists the client address (the TCP peer) for the default life.
Reply whilelistAdd(const Request& req);
// GET "/wl" and "/wl/:url": the gate, then the add.
Reply whitelistSelfService(const Request& req);

}  // namespace tarnwick::web
