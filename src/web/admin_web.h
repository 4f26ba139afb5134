// The admin web server's life: start-up calls StartAdminWeb once; the server
// then runs on threads of its own for the life of the process.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace tarnwick::web {

// Serves the admin interface on the listen address (":%d": every local
// IPv4 and IPv6 address), with the status and traffic samplers it reads.
// Does not return while the server runs; gives the error when serving
// cannot start or ends. `listening`, when given, is called once the port is
// open, before serving.
core::Status RunAdminWeb(const std::string& listenAddress, const std::function<void()>& listening = {});

// Runs RunAdminWeb on a thread of its own and returns at once; `ended` is
// called on that thread with RunAdminWeb's error, `listening` as above.
void StartAdminWeb(const std::string& listenAddress, std::function<void(const core::Error&)> ended,
                   std::function<void()> listening = {});

}  // namespace tarnwick::web
