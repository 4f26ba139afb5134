#include "config/relay_limits.h"

#include "base/globals.h"
#include "base/sockmap.h"
#include "config/store.h"

namespace tarnwick::config {

void ApplyRelayLimits(const BaseConfigure& b) {
  base::globalMaxConnections.store(b.GlobalMaxConnections);
  base::globalProxyCountLimit.store(b.ProxyCountLimit);
  base::tcpKernelFastPath.store(b.TCPKernelFastPath.value_or(base::kDefaultTCPKernelFastPath));
  // Loaded and tested once, when first turned on (it logs which path TCP takes).
  if (base::tcpKernelFastPath.load()) base::InitTCPFastPath();
}

void ApplyStoredRelayLimits() {
  const auto r = LockConfigureForRead();
  ApplyRelayLimits(r->BaseConfigure);
}

}  // namespace tarnwick::config
