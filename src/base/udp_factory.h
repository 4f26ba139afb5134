// The UDP relay's factory, called by CreateProxy for "udp", "udp4" and
// "udp6" with CreateProxy's own arguments. Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/proxy.h"
#include "base/relay_rule_options.h"
#include "core/result.h"

namespace tarnwick::base {

core::Result<std::shared_ptr<Proxy>> CreateUDPProxy(
    const std::string& proxyType, const std::string& listenIP, const std::string& targetIP,
    std::shared_ptr<const std::vector<std::string>> balanceTargetAddressList /* null = none */,
    int listenPort, int targetPort, const RelayRuleOptions& options);

}  // namespace tarnwick::base
