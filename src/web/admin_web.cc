#include "web/admin_web.h"

#include <thread>

#include "web/http.h"
#include "web/server.h"
#include "web/status_sampler.h"
#include "web/traffic_history.h"

namespace tarnwick::web {

core::Status RunAdminWeb(const std::string& listenAddress) {
  // The status page and the rules page's charts read what these sample.
  StartStatusSampler();
  StartTrafficHistory();
  Router router;
  RegisterRoutes(router);
  return ServeAdminWeb(listenAddress, std::move(router));
}

void StartAdminWeb(const std::string& listenAddress, std::function<void(const core::Error&)> ended) {
  std::thread([listenAddress, ended = std::move(ended)] {
    const core::Status st = RunAdminWeb(listenAddress);
    if (ended) ended(st.error());
  }).detach();
}

}  // namespace tarnwick::web
