#include "base/globals.h"

namespace tarnwick::base {

std::atomic<int64_t> globalMaxConnections{kDefaultGlobalMaxConnections};
std::atomic<int64_t> globalProxyCountLimit{kDefaultGlobalProxyCountLimit};
std::atomic<int64_t> globalCurrentConnections{0};
std::atomic<int64_t> liveRelayTasks{0};

namespace {
std::atomic<SafeCheckFunc> safeCheckFunc{nullptr};
}

void SetSafeCheckFunc(SafeCheckFunc f) { safeCheckFunc.store(f, std::memory_order_release); }

bool RunSafeCheck(std::string_view safeMode, std::string_view host) {
  const SafeCheckFunc f = safeCheckFunc.load(std::memory_order_acquire);
  return f == nullptr || f(safeMode, host);
}

}  // namespace tarnwick::base
