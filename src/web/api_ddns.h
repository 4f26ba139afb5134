// Admin API over the DNS update tasks: listing with the last results, add,
// change, delete and switch. Plain handlers, run on the admin server's
// handler threads; every list access goes through config/ddns_task_list.h
// under the configuration lock. Provider secrets never leave through here.
#pragma once

#include "web/http.h"

namespace tarnwick::web {

Reply ddnsTaskList(const Request& req);    // GET "/api/ddnstasklist"
Reply addDDNS(const Request& req);         // POST "/api/ddns"
Reply alterDDNSTask(const Request& req);   // PUT "/api/ddns"
Reply deleteDDNSTask(const Request& req);  // DELETE "/api/ddns"
Reply enableddns(const Request& req);      // GET "/api/ddns/enable"
// A pass of one task now, run by the update loop between its own passes;
// the reply waits for it (at most a minute, then it says the pass is queued).
Reply runDDNSTask(const Request& req);       // POST "/api/ddns/run"
// Sends the task's webhook once for its last results and shows the reply.
Reply testDDNSWebhook(const Request& req);   // POST "/api/ddns/webhooktest"
// The settings shared by every task (the contact address of Dnspod requests).
Reply ddnsConfigure(const Request& req);       // GET "/api/ddnsconfigure"
Reply alterDDNSConfigure(const Request& req);  // PUT "/api/ddnsconfigure"

}  // namespace tarnwick::web
