#include "web/admin_web.h"

#include <atomic>
#include <thread>

#include "web/http.h"
#include "web/server.h"
#include "web/status_sampler.h"
#include "web/traffic_history.h"

namespace tarnwick::web {
namespace {
std::atomic<int64_t> failureWaitMillis{60'000};
}

void SetListenFailureWaitForTest(std::chrono::milliseconds wait) {
  failureWaitMillis.store(wait.count());
}

void RunAdminWeb(const std::string& listenAddress) {
  // The status page and the rules page's charts read what these sample.
  StartStatusSampler();
  StartTrafficHistory();
  Router router;
  RegisterRoutes(router);
  ServeAdminWeb(listenAddress, std::move(router),
                std::chrono::milliseconds(failureWaitMillis.load()));
}

void StartAdminWeb(const std::string& listenAddress) {
  std::thread([listenAddress] { RunAdminWeb(listenAddress); }).detach();
}

}  // namespace tarnwick::web
