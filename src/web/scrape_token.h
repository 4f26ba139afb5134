// The read-only credential of "/api/metrics": a random bearer token for a
// Prometheus scraper, so that scraping needs no login (one login at a time:
// a scraper holding the login token would be logged out by every browser
// login). The configuration keeps only the token's SHA-256; the token is
// shown once, in the reply that made it. It opens "/api/metrics" and no
// other route. Logins, logouts and password changes leave it alone.
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace tarnwick::web {

// POST "/api/metrics/token" (login token): makes a new token, replacing any
// earlier one, and answers {"msg":"","ret":0,"token":...} (ret 2 with the
// save message when the file could not be written; the token then works
// until the next start).
Reply newScrapeToken(const Request& req);
// DELETE "/api/metrics/token" (login token): removes it.
Reply deleteScrapeToken(const Request& req);
// GET "/api/metrics/token" (login token): {"data":{"Set":bool},"ret":0}.
Reply scrapeTokenState(const Request& req);

// Whether the request's "Authorization" header is "Bearer <token>" with the
// stored token (scheme word in any letter case). Constant time in the token.
bool ScrapeTokenAccepted(const Request& req);

// Lower-case hex SHA-256 of a token: what the configuration keeps.
std::string ScrapeTokenHash(std::string_view token);

}  // namespace tarnwick::web
