#include "config/relay_limits.h"

#include "base/globals.h"
#include "config/store.h"

namespace tarnwick::config {

void ApplyRelayLimits(const BaseConfigure& b) {
  base::globalMaxConnections.store(b.GlobalMaxConnections);
  base::globalProxyCountLimit.store(b.ProxyCountLimit);
}

void ApplyStoredRelayLimits() {
  const auto r = LockConfigureForRead();
  ApplyRelayLimits(r->BaseConfigure);
}

}  // namespace tarnwick::config
