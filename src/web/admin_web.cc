#include "web/admin_web.h"

#include <exception>
#include <thread>

#include <boost/system/system_error.hpp>

#include "core/format.h"
#include "web/http.h"
#include "web/server.h"
#include "web/status_sampler.h"
#include "web/traffic_history.h"

namespace tarnwick::web {

core::Status RunAdminWeb(const std::string& listenAddress, const std::function<void()>& listening) {
  // The status page and the rules page's charts read what these sample.
  StartStatusSampler();
  StartTrafficHistory();
  Router router;
  RegisterRoutes(router);
  return ServeAdminWeb(listenAddress, std::move(router), listening);
}

void StartAdminWeb(const std::string& listenAddress, std::function<void(const core::Error&)> ended,
                   std::function<void()> listening) {
  std::thread([listenAddress, ended = std::move(ended), listening = std::move(listening)] {
    core::Status st = core::Ok();
    try {
      st = RunAdminWeb(listenAddress, listening);
    } catch (const boost::system::system_error& e) {
      // The server's own I/O context could not be made (no descriptor
      // left, most often): as a failed listen, not an abort.
      st = core::Error(e.code().value(), core::Sprintf("listen tcp %s: %s", listenAddress, e.what()));
    } catch (const std::exception& e) {
      st = core::Error(core::Sprintf("listen tcp %s: %s", listenAddress, e.what()));
    }
    if (ended) ended(st.error());
  }).detach();
}

}  // namespace tarnwick::web
