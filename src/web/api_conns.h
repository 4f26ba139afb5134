// Admin API over what a rule's proxies carry right now: the live TCP
// connections and UDP client mappings with paging, closing one, and
// blocking its client. Plain handlers on the admin server's handler
// threads; the relay's loops copy the figures (base/conn_list.h).
#pragma once

#include "web/http.h"

namespace tarnwick::web {

Reply ruleconnections(const Request& req);  // GET "/api/rule/connections"
Reply closeconnection(const Request& req);  // DELETE "/api/rule/connection"
Reply blockconnection(const Request& req);  // POST "/api/rule/connection/block"

}  // namespace tarnwick::web
