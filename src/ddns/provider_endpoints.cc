#include "ddns/provider_endpoints.h"

#include "core/thread_annotations.h"
#include "ddns/testing/provider_endpoints.h"

namespace tarnwick::ddns {
namespace {

core::Mutex endpointsMutex;
ProviderEndpoints table GUARDED_BY(endpointsMutex);

}  // namespace

ProviderEndpoints Endpoints() {
  core::MutexLock lock(endpointsMutex);
  return table;
}

void SetProviderEndpointsForTest(ProviderEndpoints endpoints) {
  core::MutexLock lock(endpointsMutex);
  table = std::move(endpoints);
}

}  // namespace tarnwick::ddns
