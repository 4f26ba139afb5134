// GET "/api/netinterfaces": the host's network interfaces with their
// addresses (config::ListInterfaceAddresses), for the DNS task form's
// interface choice.
#pragma once

#include "web/http.h"

namespace tarnwick::web {

Reply netinterfaces(const Request& req);

}  // namespace tarnwick::web
