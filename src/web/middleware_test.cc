// The request chain on synthetic requests: the peer address can only be
// loopback over real sockets, so remote clients are played here.
#include "web/middleware.h"

#include <gtest/gtest.h>

#include "web/test_server.h"

namespace tarnwick::web {
namespace {

struct LocalCase { const char* ip; bool local; };
const LocalCase kLocal[] = {
    {"192.168.1.20", true},   {"10.0.0.5", true},          {"172.31.255.255", true},
    {"172.16.0.1", true},     {"169.254.3.4", true},       {"127.0.0.1", true},
    {"127.255.0.9", true},    {"::1", true},               {"::ffff:127.0.0.1", true},
    {"::ffff:192.168.0.7", true},
    {"172.32.0.1", false},    {"172.15.255.255", false},   {"100.64.0.1", false},
    {"8.8.8.8", false},       {"192.169.0.1", false},      {"169.253.0.1", false},
    {"fe80::1", false},       {"fd00::1", false},          {"::ffff:8.8.8.8", false},
    {"2001:db8::1", false},   {"", false},                 {"localhost", false},
    {"127.0.0.1:80", false},  {"[::1]", false},            {"0.0.0.0", false},
};

class IsLocalIP : public ::testing::TestWithParam<LocalCase> {};
TEST_P(IsLocalIP, FollowsTheLocalNetworkRanges) {
  EXPECT_EQ(GetParam().local, isLocalIP(GetParam().ip)) << GetParam().ip;
}
INSTANTIATE_TEST_SUITE_P(Cases, IsLocalIP, ::testing::ValuesIn(kLocal));

Router routes() {
  Router r;
  r.Add("GET", "/api/status", false, [](const Request&) { return Reply::Ok("ran"); });
  r.Add("GET", "/wl", false, [](const Request&) { return Reply::Ok("wl"); });
  return r;
}

Outcome from(const std::string& ip, const std::string& target,
             HeaderList headers = {{"Accept-Encoding", "gzip"}}) {
  static const Router r = routes();
  Request req = Request::Make("GET", target, "", std::move(headers), ip);
  return HandleRequest(r, AdminViews(), req);
}

TEST(CheckLocalIP, RefusesRemoteClientsEverywhereUntilAllowed) {
  core::SetLogToStdout(false);
  testing::InstallBaseSettings();
  for (const char* target : {"/api/status", "/", "/favicon.ico", "/wl", "/nothing"}) {
    const Outcome o = from("8.8.8.8", target);
    EXPECT_EQ(403, o.reply.status) << target;
    EXPECT_EQ(R"({"msg":"Forbidden Internetaccess ","ret":1})", o.reply.body) << target;
    EXPECT_EQ("application/json; charset=utf-8", o.reply.contentType);
    // Neither the compression nor the cross-origin step ran.
    EXPECT_FALSE(o.gzip) << target;
    EXPECT_TRUE(o.chainHeaders.empty()) << target;
  }
  EXPECT_EQ(403, from("fd00::1", "/api/status").reply.status);
  EXPECT_EQ(200, from("192.168.1.20", "/api/status").reply.status);

  // Read afresh for every request.
  config::LockConfigureForWrite()->BaseConfigure.AllowInternetaccess = true;
  const Outcome allowed = from("8.8.8.8", "/api/status");
  EXPECT_EQ(200, allowed.reply.status);
  EXPECT_TRUE(allowed.gzip);
  config::LockConfigureForWrite()->BaseConfigure.AllowInternetaccess = false;
  EXPECT_EQ(403, from("8.8.8.8", "/api/status").reply.status);
}

TEST(CheckLocalIP, ForwardingHeadersChangeNothing) {
  testing::InstallBaseSettings();
  const HeaderList forged = {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "192.168.1.2"},
                             {"Forwarded", "for=127.0.0.1"}};
  EXPECT_EQ(403, from("8.8.8.8", "/api/status", forged).reply.status);
  const HeaderList remote = {{"X-Forwarded-For", "8.8.8.8"}, {"X-Real-IP", "8.8.8.8"}};
  EXPECT_EQ(200, from("127.0.0.1", "/api/status", remote).reply.status);
}

}  // namespace
}  // namespace tarnwick::web
