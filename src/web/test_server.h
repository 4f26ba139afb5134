// Test fixture pieces: the configuration store with defaults, and a real
// admin server on a free loopback port serving a given router.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/password.h"
#include "config/store.h"
#include "core/log.h"
#include "web/server.h"
#include "web/test_http_client.h"

namespace tarnwick::web::testing {

// Defaults as start-up builds them without a file, then the given admin
// account, password (stored hashed) and internet-access switch: the default
// store's record is replaced whole (these tests never save).
inline void InstallBaseSettings(const std::string& account = "", const std::string& password = "",
                                bool allowInternet = false) {
  config::LoadDefault(-1, 16601, -1);
  auto w = config::LockConfigureForWrite();
  w->BaseConfigure.AdminAccount = account;
  w->BaseConfigure.AdminPassword = config::HashPassword(password);
  w->BaseConfigure.AllowInternetaccess = allowInternet;
}

// A running server; stops when destroyed.
class TestServer {
 public:
  explicit TestServer(Router router, ServerLimits limits = {}, const std::string& address = "127.0.0.1:0") {
    auto s = AdminServer::Listen(address, std::move(router), limits);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    server_ = std::move(*s);
    server_->Start();
  }
  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  HttpResult Fetch(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& body = "") const {
    return testing::Fetch(Port(), method, target, headers, body);
  }

 private:
  std::unique_ptr<AdminServer> server_;
};

}  // namespace tarnwick::web::testing
