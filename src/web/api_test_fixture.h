// Shared pieces of the API handler tests: a fresh configuration store (with
// or without a configuration file in a scratch folder), an empty rule list,
// the in-memory log wired up, and the shared loopback socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/store.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"
#include "rule/rule_list.h"
#include "rule/testing/scoped_rule_list.h"
#include "loopback.h"
#include "web/http.h"
#include "web/login.h"
#include "web/test_server.h"
#include "web/testing/login_state.h"

namespace tarnwick::web::testing_api {

// The reply body as JSON (null when it is not JSON).
inline boost::json::value BodyJson(const Reply& r) {
  auto v = core::jsonrec::Parse(r.body);
  return v.ok() ? *v : boost::json::value(nullptr);
}

inline std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string("<not a string>");
}

inline Reply Call(const Handler& h, const std::string& method, const std::string& target,
                  const std::string& body = "", HeaderList headers = {},
                  const std::string& remoteIP = "127.0.0.1") {
  const Request req = Request::Make(method, target, body, std::move(headers), remoteIP);
  return h(req);
}

using tarnwick::testing::BindLoopback;
using tarnwick::testing::FreePorts;
using tarnwick::testing::LocalPort;
using tarnwick::testing::TcpListening;

class ApiTest : public tarnwick::testing::ScratchRulesTest {
 protected:
  ApiTest() : ScratchRulesTest("webapi") {}

  void SetUp() override {
    ScratchRulesTest::SetUp();
    core::SetupLogPipeline();
    core::WebLogsResetForTest();
  }

  // Log lines (without their time) written since the test began.
  static std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    for (const auto& e : core::WebLogsSince(0)) out.push_back(e.Log.size() > 20 ? e.Log.substr(20) : e.Log);
    return out;
  }
};

// The real route table on a real admin server over loopback, with the
// account "admin" / "pw" and a file to save to; LoginToken logs in.
class ApiOverHttpTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetLoginStateForTest();
    UseDefaultsWithFile();
    config::BaseConfigure c = config::GetBaseConfigure();
    c.AdminAccount = "admin";
    c.AdminPassword = "pw";
    ASSERT_OK(config::SetBaseConfigure(c));
    Router r;
    RegisterRoutes(r);
    server_ = std::make_unique<testing::TestServer>(std::move(r));
  }
  void TearDown() override {
    server_.reset();
    ApiTest::TearDown();
  }
  // A token from POST /api/login, "" when the login failed.
  std::string LoginToken() {
    const auto r = server_->Fetch("POST", "/api/login", {{"Content-Type", "application/json"}},
                                  R"({"Account":"admin","Password":"pw"})");
    auto v = core::jsonrec::Parse(r.body);
    EXPECT_TRUE(v.ok() && v->is_object() && v->as_object().contains("ret") && v->at("ret") == 0) << r.body;
    return v.ok() && v->is_object() && v->as_object().contains("token") && v->at("token").is_string()
               ? std::string(v->at("token").as_string())
               : "";
  }

  std::unique_ptr<testing::TestServer> server_;
};

}  // namespace tarnwick::web::testing_api
