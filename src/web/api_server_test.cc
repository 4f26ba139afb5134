// The API handlers behind the real route table and the real admin server,
// over loopback: the token guard in front of them, the self-service path's
// headers on the wire, and the TCP peer as the client address.
#include <gtest/gtest.h>

#include "config/safe_check.h"
#include "config/safe_list.h"
#include "core/testing/assert_ok.h"
#include "web/api_test_fixture.h"
#include "web/login.h"
#include "web/test_server.h"

namespace tarnwick::web {
namespace {

using testing_api::ApiTest;

boost::json::value json(const testing::HttpResult& r) {
  auto v = core::jsonrec::Parse(r.body);
  return v.ok() ? *v : boost::json::value(nullptr);
}

using ApiOverHttp = testing_api::ApiOverHttpTest;

TEST_F(ApiOverHttp, GuardedRoutesNeedTheTokenAndOpenOnesDoNot) {
  const char* kRefused = R"({"msg":"登录失效","ret":-1})";
  EXPECT_EQ(kRefused, server_->Fetch("GET", "/api/test").body);
  EXPECT_EQ(kRefused, server_->Fetch("GET", "/api/rulelist").body);
  EXPECT_EQ(kRefused, server_->Fetch("GET", "/api/reboot_program").body);
  EXPECT_EQ(kRefused, server_->Fetch("PUT", "/api/whitelist/flush?ip=1.1.1.1").body);
  EXPECT_FALSE(config::SafeCheck("whitelist", "1.1.1.1"));  // the handler never ran
  EXPECT_EQ(R"({"ret":0,"version":"0.0.0"})", server_->Fetch("GET", "/version").body);

  const std::string token = LoginToken();
  EXPECT_EQ(R"({"ret":0})", server_->Fetch("GET", "/api/test", {{"Authorization", token}}).body);
  EXPECT_EQ(R"({"ret":0})", server_->Fetch("GET", "/api/test?Authorization=" + token).body);
  const auto list = server_->Fetch("GET", "/api/rulelist?_=17", {{"Authorization", token}});
  EXPECT_EQ(200, list.status);
  EXPECT_EQ("application/json; charset=utf-8", list.Header("Content-Type"));
  EXPECT_EQ(R"({"data":null,"ret":0})", list.body);

  // Wrong methods are not found.
  EXPECT_EQ(404, server_->Fetch("GET", "/api/rule", {{"Authorization", token}}).status);
  EXPECT_EQ(404, server_->Fetch("PATCH", "/api/ddns", {{"Authorization", token}}).status);
}

TEST_F(ApiOverHttp, ANewPasswordEndsTheLogin) {
  const std::string token = LoginToken();
  const std::string settings =
      R"({"AdminWebListenPort":16601,"ProxyCountLimit":128,"AdminAccount":"admin","AdminPassword":"","AllowInternetaccess":false,"GlobalMaxConnections":10240})";
  EXPECT_EQ(R"({"ret":0})",
            server_->Fetch("PUT", "/api/baseconfigure", {{"Authorization", token}}, settings).body);
  EXPECT_EQ(R"({"ret":0})", server_->Fetch("GET", "/api/test", {{"Authorization", token}}).body);

  std::string changed = settings;
  changed.replace(changed.find(R"("AdminPassword":"")"), 18, R"("AdminPassword":"new")");
  EXPECT_EQ(R"({"ret":0})",
            server_->Fetch("PUT", "/api/baseconfigure", {{"Authorization", token}}, changed).body);
  EXPECT_EQ(R"({"msg":"登录失效","ret":-1})",
            server_->Fetch("GET", "/api/test", {{"Authorization", token}}).body);

  const auto bad = server_->Fetch("PUT", "/api/baseconfigure",
                                  {{"Authorization", token}}, "nonsense");
  EXPECT_EQ(200, bad.status);  // refused by the guard before the body is looked at
}

TEST_F(ApiOverHttp, UnparsableBodiesAnswer400WithTheHandlersReply) {
  const std::string token = LoginToken();
  const auto r = server_->Fetch("PUT", "/api/whitelist/configure", {{"Authorization", token}}, "{");
  EXPECT_EQ(400, r.status);
  EXPECT_EQ(R"({"msg":"修改请求解析出错","ret":1})", r.body);
  const auto add = server_->Fetch("POST", "/api/rule", {{"Authorization", token}}, "[]");
  EXPECT_EQ(400, add.status);
  EXPECT_EQ(0u, std::string(json(add).at("msg").as_string()).rfind("请求解析出错:", 0)) << add.body;
}

TEST_F(ApiOverHttp, SelfServiceOnTheWire) {
  ASSERT_OK(config::SetWhiteListBaseConfigure(36, "door", "u", "p"));

  const auto wrongSegment = server_->Fetch("GET", "/wl/dour");
  EXPECT_EQ(404, wrongSegment.status);
  EXPECT_EQ("", wrongSegment.body);
  EXPECT_FALSE(wrongSegment.HasHeader("WWW-Authenticate"));

  const auto asked = server_->Fetch("GET", "/wl/door");
  EXPECT_EQ(401, asked.status);
  EXPECT_EQ("", asked.body);
  EXPECT_EQ("Basic realm=\"Authorization Required\"", asked.Header("WWW-Authenticate"));

  // The client address is the TCP peer, whatever forwarding headers claim.
  const auto ok = server_->Fetch("GET", "/wl/door",
                                 {{"Authorization", "Basic dTpw"}, {"X-Forwarded-For", "203.0.113.9"},
                                  {"X-Real-IP", "203.0.113.8"}});
  EXPECT_EQ(200, ok.status);
  const auto v = json(ok);
  EXPECT_EQ("127.0.0.1", std::string(v.at("ip").as_string()));
  EXPECT_EQ("IP已记录进白名单", std::string(v.at("msg").as_string()));
  EXPECT_EQ(0u, ok.body.find("{\" effective_time\":\""));
  EXPECT_TRUE(config::SafeCheck("whitelist", "127.0.0.1"));
  EXPECT_FALSE(config::SafeCheck("whitelist", "203.0.113.9"));
}

}  // namespace
}  // namespace tarnwick::web
