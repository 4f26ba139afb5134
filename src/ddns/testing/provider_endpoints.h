// Test programs only: the provider table pointed at loopback fakes.
#pragma once

#include "ddns/provider_endpoints.h"

namespace tarnwick::ddns {

// Replaces the table (a default-made one restores the real one).
void SetProviderEndpointsForTest(ProviderEndpoints endpoints);

}  // namespace tarnwick::ddns
