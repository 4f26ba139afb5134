#include "ddns/provider_endpoints.h"
#include "ddns/testing/provider_endpoints.h"

#include <mutex>

namespace tarnwick::ddns {
namespace {

std::mutex& endpointsMutex() {
  static std::mutex m;
  return m;
}

ProviderEndpoints& table() {  // guarded by endpointsMutex()
  static ProviderEndpoints t;
  return t;
}

}  // namespace

ProviderEndpoints Endpoints() {
  std::lock_guard lock(endpointsMutex());
  return table();
}

void SetProviderEndpointsForTest(ProviderEndpoints endpoints) {
  std::lock_guard lock(endpointsMutex());
  table() = std::move(endpoints);
}

}  // namespace tarnwick::ddns
