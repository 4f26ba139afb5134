// The admin server's route table. Every route passes the server's whole
// request chain; routes added with tokenGuard also pass the login-token
// guard before their handler.
#include "web/api_backup.h"
#include "web/api_conns.h"
#include "web/api_ddns.h"
#include "web/api_rule.h"
#include "web/api_system.h"
#include "web/api_whitelist.h"
#include "web/http.h"
#include "web/login.h"
#include "web/metrics.h"
#include "web/net_interfaces.h"
#include "web/scrape_token.h"
#include "web/traffic_history.h"

namespace tarnwick::web {

void RegisterRoutes(Router& r) {
  constexpr bool kToken = true;
  constexpr bool kOpen = false;

  r.Add("GET", "/api/logs", kToken, Logs);
  r.Add("GET", "/api/status", kToken, status);
  r.Add("GET", "/api/test", kToken, test);

  r.Add("GET", "/api/rulelist", kToken, rulelist);
  r.Add("POST", "/api/rule", kToken, addrule);
  r.Add("DELETE", "/api/rule", kToken, deleterule);
  r.Add("PUT", "/api/rule", kToken, alterrule);
  r.Add("GET", "/api/rule/enable", kToken, enablerule);
  r.Add("GET", "/api/rule/history", kToken, rulehistory);
  r.Add("GET", "/api/rule/history/total", kToken, rulehistorytotal);
  r.Add("GET", "/api/rule/counters", kToken, rulecounters);
  r.Add("GET", "/api/rule/connections", kToken, ruleconnections);
  r.Add("DELETE", "/api/rule/connection", kToken, closeconnection);
  r.Add("POST", "/api/rule/connection/block", kToken, blockconnection);

  r.Add("GET", "/api/baseconfigure", kToken, baseconfigure);
  r.Add("PUT", "/api/baseconfigure", kToken, alterBaseConfigure);
  r.Add("GET", "/api/reboot_program", kToken, rebootProgram);
  // The whole settings file: download, and upload to restore it.
  r.Add("GET", "/api/backup", kToken, backup);
  r.Add("POST", "/api/restore", kToken, restore);

  r.Add("GET", "/api/whitelist/configure", kToken, whitelistConfigure);
  r.Add("PUT", "/api/whitelist/configure", kToken, alterWhitelistConfigure);
  r.Add("GET", "/api/whitelist", kToken, querywhitelist);
  r.Add("PUT", "/api/whitelist/flush", kToken, flushwhitelist);
  r.Add("DELETE", "/api/whitelist", kToken, deletewhitelist);
  r.Add("GET", "/api/blacklist", kToken, queryblacklist);
  r.Add("PUT", "/api/blacklist/flush", kToken, flushblacklist);
  r.Add("DELETE", "/api/blacklist", kToken, deleteblacklist);
  r.Add("PUT", "/api/whitelist/comment", kToken, commentwhitelist);
  r.Add("PUT", "/api/blacklist/comment", kToken, commentblacklist);

  r.Add("GET", "/api/ddnstasklist", kToken, ddnsTaskList);
  r.Add("POST", "/api/ddns", kToken, addDDNS);
  r.Add("PUT", "/api/ddns", kToken, alterDDNSTask);
  r.Add("DELETE", "/api/ddns", kToken, deleteDDNSTask);
  r.Add("GET", "/api/ddns/enable", kToken, enableddns);
  r.Add("POST", "/api/ddns/run", kToken, runDDNSTask);
  r.Add("POST", "/api/ddns/webhooktest", kToken, testDDNSWebhook);
  r.Add("GET", "/api/ddnsconfigure", kToken, ddnsConfigure);
  r.Add("PUT", "/api/ddnsconfigure", kToken, alterDDNSConfigure);

  // Beyond the admin pages' own needs: the interface list of the DNS form
  // and the figures for a Prometheus scraper, which takes the read-only
  // scrape token as well as a login token. The token's own routes need a
  // login.
  r.Add("GET", "/api/netinterfaces", kToken, netinterfaces);
  r.AddScrapeable("GET", "/api/metrics", metrics);
  r.Add("GET", "/api/metrics/token", kToken, scrapeTokenState);
  r.Add("POST", "/api/metrics/token", kToken, newScrapeToken);
  r.Add("DELETE", "/api/metrics/token", kToken, deleteScrapeToken);

  r.Add("GET", "/api/sessions", kToken, sessionlist);
  r.Add("DELETE", "/api/sessions", kToken, deleteallsessions);
  r.Add("DELETE", "/api/session", kToken, deletesession);
  r.Add("PUT", "/api/logout", kOpen, logout);
  r.Add("POST", "/api/login", kOpen, login);

  // The self-service whitelist: guarded by its path segment and HTTP Basic.
  r.Add("GET", "/wl", kOpen, whitelistSelfService);
  r.Add("GET", "/wl/:url", kOpen, whitelistSelfService);

  r.Add("GET", "/version", kOpen, queryVersion);
}

}  // namespace tarnwick::web
