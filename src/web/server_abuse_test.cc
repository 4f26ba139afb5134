// The admin server against hostile peers, over real loopback sockets: bytes
// that never end, sockets that idle or trickle, smuggled requests, slow
// handlers, redirects that would lead elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <thread>

#include "web/server.h"
#include "web/test_server.h"

namespace tarnwick::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpResult;
using testing::RawClient;
using testing::TestServer;

std::atomic<int> smuggled{0};

Router routes() {
  Router r;
  r.Add("GET", "/api/status", false, [](const Request&) { return Reply::Ok("fine"); });
  r.Add("POST", "/api/body", false, [](const Request& q) {
    return Reply::Ok("").With("size", static_cast<int64_t>(q.body.size()));
  });
  r.Add("GET", "/api/smuggled", false, [](const Request&) {
    ++smuggled;
    return Reply::Ok("smuggled");
  });
  return r;
}

class Abuse : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    testing::InstallBaseSettings();
    smuggled = 0;
  }
};

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// Sends head, then filler again and again up to `total` bytes or until the
// server breaks the connection; then gives whether the server ended it.
bool serverCutsFlood(RawClient& c, const std::string& head, const std::string& filler,
                     size_t total) {
  if (!c.Send(head)) return true;
  for (size_t sent = 0; sent < total; sent += filler.size()) {
    if (!c.Send(filler)) return true;
  }
  return c.ReadUntilClosed(3s).closed;
}

std::string repeat(const std::string& piece, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

constexpr const char* kChunkedHead =
    "POST /api/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(Abuse, ChunkFramingAndTrailersCannotGrowMemory) {
  TestServer s(routes());
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
  };
  const Case cases[] = {
      {"endless chunk extension", std::string(kChunkedHead) + "1;", std::string(64 * 1024, 'e')},
      {"endless trailer field", std::string(kChunkedHead) + "0\r\nX-T: ", std::string(64 * 1024, 't')},
      {"endless trailer part", std::string(kChunkedHead) + "0\r\n", repeat("X-T: tttttttttttttttt\r\n", 64 * 1024)},
      {"tiny chunks with long extensions", kChunkedHead,
       repeat("1;" + std::string(1000, 'e') + "\r\nx\r\n", 64 * 1024)},
      {"endless header", "GET /api/status HTTP/1.1\r\nX-H: ", std::string(64 * 1024, 'h')},
  };
  const int64_t before = residentKiB();
  for (const auto& c : cases) {
    RawClient raw(s.Port());
    ASSERT_TRUE(raw.Connected()) << c.name;
    EXPECT_TRUE(serverCutsFlood(raw, c.head, c.filler, 32u << 20)) << c.name;
    // The server lives on and serves.
    EXPECT_EQ(200, s.Fetch("GET", "/api/status").status) << c.name;
  }
  // Without a bound the buffer alone would have grown by the 32 MiB sent.
  EXPECT_LT(residentKiB() - before, 12 * 1024);
}

TEST_F(Abuse, NonLocalPeerIsAnswered403BeforeAnythingIsRead) {
  ServerLimits limits;
  limits.testPeerAddress = [](const std::string&) { return std::string("100.64.0.9"); };
  TestServer s(routes(), limits);
  {
    RawClient silent(s.Port());
    const RawClient::Read r = silent.ReadUntilClosed(5s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(0u, r.data.rfind("HTTP/1.1 403 Forbidden\r\n", 0)) << r.data;
    EXPECT_NE(std::string::npos, r.data.find("\r\n\r\n{\"msg\":\"Forbidden Internetaccess \",\"ret\":1}"))
        << r.data;
    EXPECT_EQ(std::string::npos, r.data.find("Access-Control-Allow-Origin")) << r.data;
  }
  {
    RawClient flood(s.Port());
    EXPECT_TRUE(serverCutsFlood(flood, std::string(kChunkedHead) + "0\r\nX-T: ",
                                std::string(64 * 1024, 't'), 32u << 20));
  }
  // The ordinary exchange still reads the same answer.
  const HttpResult r = s.Fetch("GET", "/api/status");
  EXPECT_EQ(403, r.status) << r.error;
  EXPECT_EQ(R"({"msg":"Forbidden Internetaccess ","ret":1})", r.body);

  // Once internet access is allowed the same peer is served.
  testing::InstallBaseSettings("", "", true);
  EXPECT_EQ(200, s.Fetch("GET", "/api/status").status);
}

// Raw exchanges whose framing leaves doubt: each is answered 400 and the
// connection closed, so what follows the head is never read as a request.
TEST_F(Abuse, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
  TestServer s(routes());
  const std::string next = "GET /api/smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* fields;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: identity, chunked\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked;q=1\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", 400},
      {"Content-Length: 0\r\nContent-Length: 7\r\n", 400},
      {"Content-Length: 0, 7\r\n", 400},
      // Sound framings for comparison: the body is read, the next request served.
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked \r\n", 200},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", 200},
  };
  for (const auto& c : cases) {
    const bool chunked = std::string_view(c.fields).find("hunked\r") != std::string_view::npos ||
                         std::string_view(c.fields).find("hunked \r") != std::string_view::npos;
    RawClient raw(s.Port());
    raw.Send(std::string("POST /api/body HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n" +
             (chunked && c.status == 200 ? "0\r\n\r\n" : "") + next);
    const RawClient::Read r = raw.ReadUntilClosed(5s);
    EXPECT_EQ(0u, r.data.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0)) << c.fields << r.data;
    if (c.status == 400) {
      EXPECT_TRUE(r.closed) << c.fields;
    }
  }
  // An HTTP/1.0 request may carry no transfer coding at all.
  RawClient old(s.Port());
  old.Send("POST /api/body HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next);
  EXPECT_EQ(0u, old.ReadUntilClosed(5s).data.rfind("HTTP/1.0 400 ", 0));
  // Only the sound framings let their next request through.
  EXPECT_EQ(3, smuggled.load());
}

// Sockets that idle or trickle, from many sources, beyond the total: the
// administrator's requests still get through, at once.
TEST_F(Abuse, IdleAndTricklingSocketsCannotLockTheAdminOut) {
  ServerLimits limits;
  limits.maxConnections = 64;
  limits.maxConnectionsPerSource = 8;
  TestServer s(routes(), limits);

  std::list<RawClient> hostile;
  for (int i = 0; i < 400; ++i) {
    const std::string from = "127.0.1." + std::to_string(2 + i / 8);  // 8 from each of 50 sources
    hostile.emplace_back(s.Port(), from.c_str());
    ASSERT_TRUE(hostile.back().Connected()) << i;
    if (i % 2 == 0) hostile.back().SendNow("G");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      int i = 0;
      for (auto& c : hostile)
        if (i++ % 2 == 0) c.SendNow("E");
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto good = std::async(std::launch::async, [&] { return s.Fetch("GET", "/api/status"); });
    ASSERT_EQ(std::future_status::ready, good.wait_for(5s)) << i;
    const HttpResult r = good.get();
    EXPECT_EQ(200, r.status) << i << " " << r.error;
  }
  done = true;
  trickle.join();

  // One source cannot hold more than its share: the ninth socket is closed.
  std::list<RawClient> one;
  for (int i = 0; i < 9; ++i) one.emplace_back(s.Port(), "127.0.2.1");
  EXPECT_TRUE(one.back().ReadUntilClosed(3s).closed);
  EXPECT_FALSE(one.front().ReadUntilClosed(200ms).closed);
}

TEST_F(Abuse, AHeadMustArriveWholeWithinItsDeadline) {
  ServerLimits limits;
  limits.headTimeout = 300ms;
  TestServer s(routes(), limits);
  RawClient trickler(s.Port());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    closed = !trickler.SendNow("x") || trickler.ReadUntilClosed(50ms).closed;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A keep-alive connection may idle between requests for the read limit.
  HttpConnection c(s.Port());
  ASSERT_EQ(200, c.Send("GET", "/api/status", {}, "", true).status);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(200, c.Send("GET", "/api/status", {}, "", true).status);
}

TEST_F(Abuse, SlowHandlersDoNotHoldUpOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0};
  Router r = routes();
  r.Add("GET", "/api/slow", false, [&](const Request&) {
    ++inside;
    released.wait_for(30s);
    return Reply::Ok("slow");
  });
  TestServer s(std::move(r));
  std::vector<std::future<HttpResult>> slow;
  for (int i = 0; i < 12; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return s.Fetch("GET", "/api/slow"); }));
  const auto start = std::chrono::steady_clock::now();
  while (inside.load() < 12 && std::chrono::steady_clock::now() - start < 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(12, inside.load());  // all run at once
  auto quick = std::async(std::launch::async, [&] { return s.Fetch("GET", "/api/status"); });
  EXPECT_EQ(std::future_status::ready, quick.wait_for(3s));
  release.set_value();
  EXPECT_EQ(200, quick.get().status);
  for (auto& f : slow) EXPECT_EQ(200, f.get().status);
}

TEST_F(Abuse, RedirectsNeverLeadToAnotherHost) {
  TestServer s(routes());
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"//evil.example/index.html", "/evil.example/"},
      {"///evil.example/index.html", "/evil.example/"},
      {"/%2fevil.example/index.html", "/evil.example/"},
      {"/%2F%2Fevil.example/index.html?a=1", "/evil.example/?a=1"},
      {"/\\evil.example/index.html", "/evil.example/"},
      {"/%5cevil.example/index.html", "/evil.example/"},
      {"/a\\b/index.html", "/a%5Cb/"},
      {"/%09/evil.example/index.html", "/%09/evil.example/"},
      {"/a%20b%3F/index.html", "/a%20b%3F/"},
      {"/api/status/", "/api/status"},
  };
  for (const auto& c : cases) {
    RawClient raw(s.Port());
    raw.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = raw.ReadUntilClosed(5s).data;
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 301 ", 0)) << c.target << got;
    EXPECT_NE(std::string::npos, got.find(std::string("\r\nLocation: ") + c.location + "\r\n"))
        << c.target << got;
  }
}

}  // namespace
}  // namespace tarnwick::web
