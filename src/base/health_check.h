// Active checks of a balance proxy's targets: every interval a TCP connect
// (or, for UDP, the probe payload and its reply) per target, bounded by the
// timeout, the results handed to the proxy's TargetHealth. A checker runs
// on one relay loop, on timers and non-blocking sockets (names through the
// lookup pool), so it costs the relay nothing between checks and needs no
// thread of its own; only proxies whose rule asks for checks have one.
#pragma once

#include <memory>
#include <vector>

#include "base/target_health.h"
#include "base/target_lookup.h"

namespace tarnwick::base {

class HealthChecker;

// Starts checking (the first round at once). udp: probe instead of connect;
// network is the proxy's, for name lookups. Any thread.
std::shared_ptr<HealthChecker> StartHealthChecks(std::shared_ptr<TargetHealth> health,
                                                 const std::vector<RelayTarget>& targets,
                                                 bool udp, std::string network);
// Ends the checks; results of checks still in flight are dropped. Any thread.
void StopHealthChecks(const std::shared_ptr<HealthChecker>& checker);

}  // namespace tarnwick::base
