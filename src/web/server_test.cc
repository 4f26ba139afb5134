// The admin server over real loopback connections, with a route table of
// its own (the real one belongs to routes.cc).
#include "web/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "ginutils/cors.h"
#include "web/gzip.h"
#include "web/static_files.h"
#include "web/test_server.h"

namespace tarnwick::web {
namespace {

using testing::HttpConnection;
using testing::HttpResult;
using testing::TestServer;

Reply echo(const Request& r) {
  return Reply::Ok("").With("path", boost::json::string(r.path))
      .With("ip", boost::json::string(r.remoteIP))
      .With("x", boost::json::string(r.Query("x")))
      .With("url", boost::json::string(r.Param("url")))
      .With("method", boost::json::string(r.method));
}

Router testRoutes() {
  Router r;
  r.Add("GET", "/api/status", false, echo);
  r.Add("POST", "/api/rule", false, echo);
  r.Add("PUT", "/api/rule", false, echo);
  r.Add("DELETE", "/api/rule", false, echo);
  r.Add("GET", "/wl", false, echo);
  r.Add("GET", "/wl/:url", false, echo);
  r.Add("GET", "/api/pic.png", false, echo);
  r.Add("POST", "/api/body", false, [](const Request& q) {
    return Reply::Ok("").With("size", static_cast<int64_t>(q.body.size()));
  });
  r.Add("GET", "/api/boom", false, [](const Request&) -> Reply {
    throw std::runtime_error("handler blew up");
  });
  return r;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    testing::InstallBaseSettings();
  }
};

std::string jsonField(const HttpResult& r, const char* key) {
  auto v = boost::json::parse(r.body);
  return std::string(v.at(key).as_string());
}

TEST_F(Server, PreflightAnswers204WithTheCrossOriginHeaders) {
  TestServer s(testRoutes());
  for (const char* path : {"/api/rule", "/api/nothing", "/"}) {
    const HttpResult r = s.Fetch("OPTIONS", path);
    ASSERT_EQ(204, r.status) << path << r.error;
    EXPECT_EQ("", r.body);
    for (const auto& h : ginutils::CorsHeaders())
      EXPECT_EQ(h.value, r.Header(std::string(h.name))) << h.name;
  }
  const HttpResult get = s.Fetch("GET", "/api/status");
  EXPECT_EQ(200, get.status);
  EXPECT_EQ("*", get.Header("Access-Control-Allow-Origin"));
  EXPECT_EQ("POST, GET, PUT,OPTIONS,DELETE", get.Header("Access-Control-Allow-Methods"));
}

// A page of another origin must not drive the API from an admin's browser:
// only the pages' own origin and listed ones get the headers, also on the
// preflight, which is answered 204 either way.
TEST_F(Server, CrossOriginHeadersGoOnlyToTheOwnAndListedOrigins) {
  config::LockConfigureForWrite()->BaseConfigure.AdminWebAllowedOrigins =
      std::vector<std::string>{"https://ops.example:8443/", " http://tools.example "};
  TestServer s(testRoutes());
  struct Case { const char* origin; const char* host; bool allowed; };
  const Case cases[] = {
      {"http://127.0.0.1", "127.0.0.1", true},
      {"http://192.168.1.1:16601", "192.168.1.1:16601", true},
      {"http://Router.LAN:16601", "router.lan:16601", true},
      {"https://ops.example:8443", "127.0.0.1", true},
      {"http://tools.example", "127.0.0.1", true},
      {"http://evil.example", "127.0.0.1", false},
      {"http://127.0.0.1:8080", "127.0.0.1", false},
      {"http://192.168.1.1", "192.168.1.1:16601", false},
      {"https://ops.example", "127.0.0.1", false},
      {"http://evil.example/127.0.0.1", "127.0.0.1", false},
      {"null", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"OPTIONS", "GET"}) {
      const HttpResult r = s.Fetch(method, "/api/status", {{"Origin", c.origin}, {"Host", c.host}});
      EXPECT_EQ(std::string(method) == "OPTIONS" ? 204 : 200, r.status) << c.origin << r.error;
      EXPECT_EQ("Origin", r.Header("Vary")) << c.origin;
      if (c.allowed) {
        EXPECT_EQ(c.origin, r.Header("Access-Control-Allow-Origin")) << c.origin;
        for (const auto& h : ginutils::CorsHeaders().subspan(1))
          EXPECT_EQ(h.value, r.Header(std::string(h.name))) << c.origin << " " << h.name;
      } else {
        for (const auto& h : ginutils::CorsHeaders())
          EXPECT_FALSE(r.HasHeader(std::string(h.name))) << c.origin << " " << method << " " << h.name;
      }
    }
  }
  // No list: only the own origin.
  config::LockConfigureForWrite()->BaseConfigure.AdminWebAllowedOrigins.reset();
  EXPECT_FALSE(s.Fetch("OPTIONS", "/api/rule", {{"Origin", "http://tools.example"}})
                   .HasHeader("Access-Control-Allow-Origin"));
}

TEST_F(Server, ServesTheEmbeddedTreeAndItsRedirects) {
  TestServer s(testRoutes());
  const EmbeddedFile* index = AdminViews().File("index.html");
  ASSERT_NE(nullptr, index);

  HttpResult root = s.Fetch("GET", "/");
  EXPECT_EQ(200, root.status);
  EXPECT_EQ("text/html; charset=utf-8", root.Header("Content-Type"));
  EXPECT_EQ(index->data, root.body);
  // The shell names the current assets, so it is asked for afresh; the
  // assets it names carry their hash and are kept (gzip or not).
  EXPECT_EQ("no-cache", root.Header("Cache-Control"));
  size_t assets = 0;
  for (size_t i = 0; i < kAdminViewFilesCount; ++i) {
    const std::string name(kAdminViewFiles[i].name);
    if (!name.starts_with("assets/") || name == "assets/licenses.txt") continue;
    ++assets;
    for (bool gzip : {false, true}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (gzip) headers.emplace_back("Accept-Encoding", "gzip");
      const HttpResult r = s.Fetch("GET", "/" + name, headers);
      EXPECT_EQ(200, r.status) << name;
      EXPECT_EQ("public, max-age=31536000, immutable", r.Header("Cache-Control")) << name << " gzip " << gzip;
    }
  }
  EXPECT_GE(assets, 2u);  // the script and the stylesheet
  EXPECT_FALSE(s.Fetch("GET", "/assets/licenses.txt").HasHeader("Cache-Control"));

  struct Case { const char* method; const char* target; int status; const char* location; };
  const Case cases[] = {
      {"GET", "/index.html", 301, "/"},
      {"GET", "/index.html?a=1", 301, "/?a=1"},
      {"GET", "/assets", 301, "/assets/"},
      {"GET", "/assets/index.html", 301, "/assets/"},
      {"GET", "/assets/", 404, nullptr},
      {"GET", "/assets/missing.js", 404, nullptr},
      {"GET", "/assets/../index.html", 301, "/assets/../"},  // the ".../index.html" rule comes first
      {"GET", "/assets/..%2f..%2fetc", 404, nullptr},
      {"GET", "/favicon.ico/", 404, nullptr},
      {"GET", "//favicon.ico", 404, nullptr},
  };
  for (const auto& c : cases) {
    const HttpResult r = s.Fetch(c.method, c.target);
    EXPECT_EQ(c.status, r.status) << c.target;
    if (c.location) {
      EXPECT_EQ(c.location, r.Header("Location")) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ("404 page not found", r.body) << c.target;
    }
  }

  // Every method gets the file; HEAD gets its length only.
  for (const char* m : {"GET", "POST", "DELETE"}) {
    const HttpResult icon = s.Fetch(m, "/favicon.ico");
    EXPECT_EQ(200, icon.status) << m;
    EXPECT_EQ("image/x-icon", icon.Header("Content-Type"));
    EXPECT_EQ(AdminViews().File("favicon.ico")->data, icon.body);
  }
  const HttpResult head = s.Fetch("HEAD", "/");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ(std::to_string(index->data.size()), head.Header("Content-Length"));
  EXPECT_EQ("", head.body);
}

TEST_F(Server, UnknownPathsAndWrongMethodsAre404Never405) {
  TestServer s(testRoutes());
  for (auto [m, p] : {std::pair{"GET", "/api/rule"}, {"PATCH", "/api/rule"}, {"GET", "/nothing"},
                      {"POST", "/api/status"}, {"GET", "/api"}, {"GET", "/wl/a/b"}}) {
    const HttpResult r = s.Fetch(m, p);
    EXPECT_EQ(404, r.status) << m << " " << p;
    EXPECT_EQ("404 page not found", r.body);
    EXPECT_EQ("text/plain", r.Header("Content-Type"));
    EXPECT_EQ("*", r.Header("Access-Control-Allow-Origin"));  // the chain ran
  }
}

TEST_F(Server, TrailingSlashRedirectsBeforeTheChain) {
  TestServer s(testRoutes());
  struct Case { const char* method; const char* target; int status; const char* location; };
  const Case cases[] = {
      {"GET", "/api/status/", 301, "/api/status"},
      {"GET", "/api/status/?_=17", 301, "/api/status?_=17"},
      {"PUT", "/api/rule/", 307, "/api/rule"},
      {"DELETE", "/api/rule/", 307, "/api/rule"},
      {"GET", "/wl/", 301, "/wl"},
      {"GET", "/wl/abc/", 301, "/wl/abc"},
  };
  for (const auto& c : cases) {
    const HttpResult r = s.Fetch(c.method, c.target);
    EXPECT_EQ(c.status, r.status) << c.target;
    EXPECT_EQ(c.location, r.Header("Location")) << c.target;
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin")) << c.target;
  }
  EXPECT_EQ(404, s.Fetch("GET", "/api/rule/").status);  // no GET route to go to
}

TEST_F(Server, RequestCarriesPeerQueryAndPathParameter) {
  TestServer s(testRoutes());
  const HttpResult r = s.Fetch("GET", "/wl/ab%20c?x=1&x=2&_=99", {{"X-Forwarded-For", "8.8.8.8"}});
  ASSERT_EQ(200, r.status) << r.error;
  EXPECT_EQ("ab c", jsonField(r, "url"));
  EXPECT_EQ("1", jsonField(r, "x"));
  EXPECT_EQ("127.0.0.1", jsonField(r, "ip"));
  EXPECT_EQ("/wl/ab c", jsonField(r, "path"));
}

TEST_F(Server, DualStackListenerShowsIPv4PeersAsPlainIPv4) {
  TestServer s(testRoutes(), {}, ":0");
  HttpConnection v4(s.Port(), "127.0.0.1");
  const HttpResult r4 = v4.Send("GET", "/api/status");
  ASSERT_EQ(200, r4.status) << r4.error;
  EXPECT_EQ("127.0.0.1", jsonField(r4, "ip"));
  HttpConnection v6(s.Port(), "::1");
  const HttpResult r6 = v6.Send("GET", "/api/status");
  if (!r6.error.empty()) GTEST_SKIP() << "no IPv6 loopback: " << r6.error;
  EXPECT_EQ("::1", jsonField(r6, "ip"));
}

TEST_F(Server, CompressesUnderTheHeaderConditions) {
  TestServer s(testRoutes());
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
  };
  const Case cases[] = {
      {"/api/status", {{"Accept-Encoding", "gzip, deflate, br"}}, true},
      {"/api/status", {}, false},
      {"/api/status", {{"Accept-Encoding", "deflate"}}, false},
      {"/api/status", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, false},
      {"/api/status", {{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}}, false},
      {"/api/pic.png", {{"Accept-Encoding", "gzip"}}, false},
      {"/api/nothing", {{"Accept-Encoding", "gzip"}}, true},  // the not-found text too
      {"/", {{"Accept-Encoding", "gzip"}}, true},
      {"/favicon.ico", {{"Accept-Encoding", "gzip"}}, true},
  };
  for (const auto& c : cases) {
    const HttpResult plain = s.Fetch("GET", c.target);
    const HttpResult r = s.Fetch("GET", c.target, c.headers);
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (!c.gzip) {
      EXPECT_FALSE(r.HasHeader("Content-Encoding")) << c.target;
      EXPECT_EQ(plain.body, r.body) << c.target;
      continue;
    }
    EXPECT_EQ("gzip", r.Header("Content-Encoding")) << c.target;
    EXPECT_EQ("Origin, Accept-Encoding", r.Header("Vary")) << c.target;
    std::string unpacked;
    ASSERT_TRUE(GzipDecompress(r.body, unpacked)) << c.target;
    EXPECT_EQ(plain.body, unpacked) << c.target;
  }
}

TEST_F(Server, CaughtFailureAnswers500AndServingGoesOn) {
  TestServer s(testRoutes());
  ::testing::internal::CaptureStderr();
  const HttpResult r = s.Fetch("GET", "/api/boom", {{"Accept-Encoding", "gzip"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(500, r.status);
  EXPECT_EQ("", r.body);
  EXPECT_NE(std::string::npos, err.find("handler blew up")) << err;
  EXPECT_EQ(200, s.Fetch("GET", "/api/status").status);
}

TEST_F(Server, HandlersRunOffTheIOThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router r = testRoutes();
  r.Add("GET", "/api/slow", false, [released](const Request&) {
    released.wait_for(std::chrono::seconds(30));
    return Reply::Ok("slow");
  });
  TestServer s(std::move(r));
  auto slow = std::async(std::launch::async, [&] { return s.Fetch("GET", "/api/slow"); });
  // While the slow handler blocks, other requests, static and routed, go on.
  EXPECT_EQ(200, s.Fetch("GET", "/api/status").status);
  EXPECT_EQ(200, s.Fetch("GET", "/favicon.ico").status);
  release.set_value();
  EXPECT_EQ(200, slow.get().status);
}

TEST_F(Server, KeepsConnectionsAliveAcrossRequests) {
  TestServer s(testRoutes());
  HttpConnection c(s.Port());
  for (int i = 0; i < 3; ++i) {
    const HttpResult r = c.Send("GET", i % 2 ? "/" : "/api/status", {}, "", true);
    ASSERT_EQ(200, r.status) << i << r.error;
  }
}

TEST_F(Server, BoundsHeaderAndBodySizes) {
  ServerLimits limits;
  limits.headerBytes = 2048;
  limits.bodyBytes = 4096;
  TestServer s(testRoutes(), limits);
  const HttpResult fits = s.Fetch("POST", "/api/body", {{"Content-Type", "application/json"}},
                                  std::string(4096, 'a'));
  EXPECT_EQ(200, fits.status) << fits.error;
  EXPECT_EQ(413, s.Fetch("POST", "/api/body", {}, std::string(4097, 'a')).status);
  EXPECT_EQ(431, s.Fetch("GET", "/api/status", {{"X-Big", std::string(4000, 'b')}}).status);
  // A body sent after "Expect: 100-continue" is read once the server agrees.
  const HttpResult cont = s.Fetch("POST", "/api/body", {{"Expect", "100-continue"}}, "{}");
  EXPECT_EQ(200, cont.status) << cont.error;
}

TEST_F(Server, MalformedRequestsAre400) {
  TestServer s(testRoutes());
  for (const char* raw : {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "nonsense\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    HttpConnection c(s.Port());
    boost::system::error_code ec;
    boost::asio::write(c.Socket(), boost::asio::buffer(std::string(raw)), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string got;
    char buf[512];
    for (;;) {
      const size_t n = c.Socket().read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 400 ", 0)) << raw << got;
  }
}

TEST_F(Server, IdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.readTimeout = std::chrono::milliseconds(200);
  TestServer s(testRoutes(), limits);
  HttpConnection c(s.Port());
  char byte;
  boost::system::error_code ec;
  const size_t n = c.Socket().read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(0u, n);
  EXPECT_EQ(boost::asio::error::eof, ec) << ec.message();
}

// The failure comes back to the caller (start-up then logs it and exits 1,
// see main's StartupAdminWeb test).
TEST_F(Server, ListenFailureIsReturnedWithTheBindError) {
  TestServer busy(testRoutes());
  const std::string address = "127.0.0.1:" + std::to_string(busy.Port());
  const core::Status st = ServeAdminWeb(address, testRoutes());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(EADDRINUSE, st.error().Code());
  EXPECT_TRUE(std::regex_search(st.error().Message(), std::regex("^listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: ")))
      << st.error().Message();
}

}  // namespace
}  // namespace tarnwick::web
