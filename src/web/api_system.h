// Admin API for the base settings, the status page, the token test, the
// version query, the restart and the log page. Plain handlers, run on the
// admin server's handler threads.
#pragma once

#include <string>

#include "web/http.h"

namespace tarnwick::web {

// The version text the version query reports: "0.0.0" until start-up sets
// the build's version. Any thread.
void SetVersion(std::string text);
std::string Version();
// The commit the build was made from ("none" unless start-up sets it), for
// the metrics' build line.
void SetBuildCommit(std::string text);
std::string BuildCommit();

Reply Logs(const Request& req);                // GET "/api/logs"
Reply status(const Request& req);              // GET "/api/status" (takes a second)
Reply test(const Request& req);                // GET "/api/test"
Reply baseconfigure(const Request& req);       // GET "/api/baseconfigure"
Reply alterBaseConfigure(const Request& req);  // PUT "/api/baseconfigure"
Reply queryVersion(const Request& req);        // GET "/version"
Reply rebootProgram(const Request& req);       // GET "/api/reboot_program"

}  // namespace tarnwick::web
