// Hostile clients on the admin port of the real binary: a thousand slow
// sockets, requests that are too big, malformed or of another protocol,
// pipelining, a password-guessing loop from many addresses, tokens replayed
// after logout or taken to another instance, and paths that try to climb out
// of the UI's file tree.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "load_peers.h"
#include "relay_daemon.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP connection to the admin port from source address `from` (any of
// 127.0.0.0/8), or -1.
int ConnectFrom(int port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in to = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends back until it closes or `limit` passes.
std::string ReadReply(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[65536];
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends raw bytes on a fresh connection; the reply until the server closes
// (or 2 s pass).
std::string Raw(int port, const std::string& bytes, const std::string& from = "127.0.0.1") {
  const int fd = ConnectFrom(port, from);
  if (fd < 0) return "<no connection>";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = ReadReply(fd, 2000ms);
  close(fd);
  return reply;
}

// The status codes of every response in a reply, in order.
std::vector<int> Statuses(const std::string& reply) {
  std::vector<int> out;
  static const std::regex status("HTTP/1\\.[01] (\\d{3}) ");
  for (std::sregex_iterator it(reply.begin(), reply.end(), status), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
}

// 500 slowloris sockets (a header byte every two seconds) and 500 idle
// keep-alive sockets from 125 addresses: every API request of the
// administrator is answered within a second, and a relayed connection moves
// its 16 MiB as before.
TEST(AdminHostile, AThousandSlowClientsKeepNeitherTheApiNorTheRelayWaiting) {
  if (!RaiseOwnFileLimit(4096)) GTEST_SKIP() << "descriptor limit";
  EchoTarget target;
  const int listen = FreePort();
  RelayDaemon d({"tcp4@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:" +
                 std::to_string(target.Port())});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  // The rule's listeners belong to the baseline: the first relayed
  // connection opens the rest of its listening group.
  ASSERT_TRUE(CanConnect(listen));
  ASSERT_EQ(1, RunTcpLoad(listen, 1, 1024, 20s, false).completed);
  const auto settled = Clock::now() + 5s;
  while (d.Connections() != 0 && Clock::now() < settled) std::this_thread::sleep_for(50ms);
  const ProcStats base = d.Stats();

  std::vector<int> slow, idle;
  for (int i = 0; i < 1000; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i / 8);
    const int fd = ConnectFrom(d.AdminPort(), from);
    if (fd < 0) continue;
    if (i % 2 == 0) {
      send(fd, "GET /version HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
      slow.push_back(fd);
    } else {
      const std::string req = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      idle.push_back(fd);
    }
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);

  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const int64_t listed = d.Connections();
    took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_GE(listed, 0) << "request " << i << " was not answered";
    EXPECT_LT(took.back(), 1.0) << "request " << i;
    std::this_thread::sleep_for(100ms);
  }
  const TcpLoadResult r = RunTcpLoad(listen, 1, 16u << 20, 20s, false);
  EXPECT_EQ(1, r.completed);
  const ProcStats held = d.Stats();
  done = true;
  trickle.join();
  for (int fd : slow) close(fd);
  for (int fd : idle) close(fd);

  const auto deadline = Clock::now() + 5s;
  while (d.Stats().sockets > base.sockets && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_LE(d.Stats().sockets, base.sockets);
  std::sort(took.begin(), took.end());
  std::cout << "slow clients: " << slow.size() << " slowloris, " << idle.size()
            << " idle keep-alive; API median " << took[took.size() / 2] * 1000 << " ms, max "
            << took.back() * 1000 << " ms; daemon " << base << " -> " << held << " -> "
            << d.Stats() << "\n";
}

struct Malformed {
  const char* name;
  std::string bytes;
  std::vector<int> statuses;  // every response, in order
};

// Each request is refused with its status and the connection closed (or,
// for pipelining, answered in order up to the first bad one); repeated 20
// times, nothing stays behind.
TEST(AdminHostile, OversizedMalformedAndForeignRequestsAreRefusedCleanly) {
  RelayDaemon d({});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  std::string manyHeaders = "GET /version HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
  manyHeaders += "\r\n";
  const std::string version = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Malformed> cases = {
      {"header of 20 KiB", Get("/version", "X-A: " + std::string(20000, 'a') + "\r\n"), {431}},
      {"URL of 20 KiB", Get("/version?" + std::string(20000, 'a')), {431}},
      {"10,000 headers", manyHeaders, {431}},
      {"body of 2 MB", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
                           std::string(100000, '{'), {413}},
      {"chunked body past 1 MiB", "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      std::string("200000\r\n") + std::string(0x200000, 'a'), {413}},
      {"unknown method", Get("/version").replace(0, 3, "FOO"), {404}},
      {"method with a separator", Get("/version").replace(0, 3, "G@T"), {400}},
      {"HTTP/0.9", "GET /version\r\n", {400}},
      {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\x12\x04\0\0\0\0\0", 33), {400}},
      {"HTTP/3.0", "GET /version HTTP/3.0\r\nHost: x\r\n\r\n", {400}},
      {"two lengths", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", {400}},
      {"length and chunked", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
      {"negative length", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", {400}},
      {"three pipelined", version + version + Get("/version"), {200, 200, 200}},
      {"pipelined with a bad one", version + "BAD\r\n\r\n" + version, {200, 400}},
      {"login body that is not JSON", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n{{{", {400}},
  };
  const ProcStats base = d.Stats();
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      const std::string reply = Raw(d.AdminPort(), c.bytes);
      ASSERT_EQ(c.statuses, Statuses(reply)) << c.name << ":\n" << reply.substr(0, 300);
    }
  }
  const auto deadline = Clock::now() + 5s;
  while (d.Stats().sockets > base.sockets && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const ProcStats after = d.Stats();
  EXPECT_LE(after.sockets, base.sockets);
  if (kResidentSizeMeaningful) EXPECT_LT(after.rssKiB - base.rssKiB, 8 * 1024) << base << " -> " << after;
  EXPECT_GE(d.Connections(), 0);
}

// 150 wrong passwords from 150 addresses at once: each is examined and
// counted against its own address only, so nobody is locked out and the
// right password still logs in.
TEST(AdminHostile, GuessingFromManyAddressesLocksNobodyOut) {
  RelayDaemon d({});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  const std::string body = R"({"Account":"admin","Password":"guess"})";
  const std::string wrong = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::atomic<int> refused{0}, locked{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 10; ++t) {
    guessers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string reply = Raw(d.AdminPort(), wrong, "127.0.4." + std::to_string(1 + t * 15 + i));
        if (reply.find("登录失败,账号或密码有误") != std::string::npos) ++refused;
        if (reply.find("登录错误次数太多") != std::string::npos) ++locked;
      }
    });
  }
  for (auto& g : guessers) g.join();
  EXPECT_EQ(150, refused);
  EXPECT_EQ(0, locked);
  EXPECT_EQ(0, d.Connections()) << "the session from before the guesses ended";
  auto r = JsonObject(Http(d.AdminPort(), "POST", "/api/login", R"({"Account":"admin","Password":"pw"})"));
  EXPECT_EQ("登录成功", r["msg"].as_string());
  EXPECT_TRUE(r.contains("token"));
}

// A token dies with its logout (and not with another login), and a token of
// one instance opens nothing on another with the same account and password.
TEST(AdminHostile, TokensDoNotOutliveTheirLoginNorCrossInstances) {
  RelayDaemon a({}), b({});
  ASSERT_TRUE(a.Started() && b.Started());
  auto listOn = [](RelayDaemon& d, const std::string& token) {
    auto r = JsonObject(Http(d.AdminPort(), "GET", "/api/rulelist", "", token));
    return r.contains("ret") ? r["ret"].as_int64() : -100;
  };
  EXPECT_EQ(0, listOn(a, a.Token()));
  EXPECT_EQ(-1, listOn(b, a.Token()));
  EXPECT_EQ(-1, listOn(a, b.Token()));
  const std::string first = a.Token();
  const std::string second = Login(a.AdminPort(), "admin", "pw");
  EXPECT_EQ(0, listOn(a, first)) << "each login is a session of its own";
  EXPECT_EQ(0, listOn(a, second));
  Http(a.AdminPort(), "PUT", "/api/logout", "", second);
  EXPECT_EQ(-1, listOn(a, second)) << "a token replayed after logout";
  EXPECT_EQ(0, listOn(a, first));
  EXPECT_EQ(0, listOn(b, b.Token()));
}

// No path reaches a file outside the embedded tree or an API route without
// its token, however it is spelt.
TEST(AdminHostile, PathsCannotClimbOutOfTheUiTreeOrPastTheGuard) {
  RelayDaemon d({});
  ASSERT_TRUE(d.Started());
  const std::vector<std::string> paths = {
      "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/assets/..%2f..%2fconf.json",
      "/assets/../../conf.json", "//etc/passwd", "/.%2e/conf.json", "/%00", "/index.html%00.js",
      "/assets/%00", "/..\\..\\conf.json", "/wl/..", "/wl/%2e%2e", "/wl/..%2f..%2fapi%2frulelist",
      "/wl/../api/rulelist", "/api/rulelist/..", "/api/../api/rulelist", "/api/rulelist%00",
      "/API/rulelist", "http://127.0.0.1/api/rulelist", "/conf.json", "/tarnwick",
  };
  for (const auto& p : paths) {
    const std::string reply = Raw(d.AdminPort(), Get(p));
    const auto statuses = Statuses(reply);
    ASSERT_EQ(1u, statuses.size()) << p << ":\n" << reply.substr(0, 300);
    EXPECT_TRUE(statuses[0] == 404 || statuses[0] == 400 || statuses[0] == 401 ||
                statuses[0] == 301 || (statuses[0] == 200 && reply.find("\"ret\":-1") != std::string::npos))
        << p << ": " << statuses[0];
    EXPECT_EQ(std::string::npos, reply.find("root:")) << p;
    EXPECT_EQ(std::string::npos, reply.find("AdminPassword")) << p;
    EXPECT_EQ(std::string::npos, reply.find("RelayRuleList")) << p;
    if (statuses[0] == 301) {  // a redirect stays on this server and in the tree
      EXPECT_EQ(std::string::npos, reply.find("Location: //")) << p;
      EXPECT_EQ(std::string::npos, reply.find("Location: http")) << p;
    }
  }
  auto wl = JsonObject(Http(d.AdminPort(), "GET", "/api/whitelist", "", d.Token()));
  EXPECT_TRUE(wl["data"].is_null()) << "a traversal reached the self-service whitelist";
}

}  // namespace
}  // namespace tarnwick::testing
