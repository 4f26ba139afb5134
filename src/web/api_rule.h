// Admin API over the relay rule list: listing with live per-proxy figures,
// add, change, delete and switch. Plain handlers, run on the admin server's
// handler threads; every list access goes through the rule list's own lock.
#pragma once

#include "web/http.h"

namespace tarnwick::web {

Reply rulelist(const Request& req);    // GET "/api/rulelist"
// GET "/api/rule/counters": only the live figures of the listing, with the
// tag of the rest, for a poller that holds the listing already.
Reply rulecounters(const Request& req);
Reply addrule(const Request& req);     // POST "/api/rule"
Reply alterrule(const Request& req);   // PUT "/api/rule"
Reply deleterule(const Request& req);  // DELETE "/api/rule"
Reply enablerule(const Request& req);  // GET "/api/rule/enable"

}  // namespace tarnwick::web
