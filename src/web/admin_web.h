// The admin web server's life: start-up calls StartAdminWeb once; the server
// then runs on threads of its own for the life of the process.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::web {

// Serves the admin interface on the listen address (":%d": every local
// IPv4 and IPv6 address). Does not return while the server runs. When
// serving cannot start or fails, logs "<call> error:<text>", waits
// (60 seconds) and ends the process with exit status 1.
void RunAdminWeb(const std::string& listenAddress);

// Runs RunAdminWeb on a thread of its own and returns at once.
void StartAdminWeb(const std::string& listenAddress);

// Tests shorten the wait before the exit after a listen failure.
void SetListenFailureWaitForTest(std::chrono::milliseconds wait);

}  // namespace tarnwick::web
