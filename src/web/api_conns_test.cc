#include "web/api_conns.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "config/safe_check.h"
#include "config/safe_list.h"
#include "web/api_rule.h"
#include "web/api_test_fixture.h"

namespace tarnwick::web {
namespace {

using namespace testing_api;
using std::to_string;

using Echo = tarnwick::testing::TcpEcho;

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = tarnwick::testing::Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends text and reads its echo; "" when the relay closed instead.
std::string echo(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

using tarnwick::testing::ClosedByPeer;

std::string localAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + to_string(ntohs(a.sin_port));
}

class ConnApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    UseDefaultsWithFile();
    base::SetSafeCheckFunc(&config::SafeCheck);
  }
  void TearDown() override {
    base::SetSafeCheckFunc(nullptr);
    ApiTest::TearDown();
  }
  // A tcp rule from a free port to the echo, with this safe mode; its key.
  std::string addRule(const std::string& safeMode) {
    listen_ = FreePorts(1)[0];
    const std::string body = "{\"Name\":\"c\",\"RelayType\":\"tcp\",\"ListenIP\":\"127.0.0.1\",\"ListenPorts\":\"" +
                             to_string(listen_) + "\",\"TargetIP\":\"127.0.0.1\",\"TargetPorts\":\"" +
                             to_string(echo_.port()) + "\",\"Options\":{\"SafeMode\":\"" + safeMode + "\"}}";
    const Reply r = Call(addrule, "POST", "/api/rule", body);
    EXPECT_EQ(0, BodyJson(r).at("ret").as_int64()) << r.body;
    EXPECT_TRUE(TcpListening(listen_));
    const std::string key = "tcp@127.0.0.1:" + to_string(listen_) + "to127.0.0.1:" + to_string(echo_.port());
    // The probe above was relayed too: it must be gone before a test counts rows.
    EXPECT_TRUE(tarnwick::testing::WaitUntil([&] {
      return list(key).at("data").at("Total").to_number<int64_t>() == 0;
    }));
    return key;
  }
  boost::json::value list(const std::string& key, const std::string& page = "") {
    return BodyJson(Call(ruleconnections, "GET", "/api/rule/connections?key=" + key + page));
  }
  Echo echo_;
  int listen_ = 0;
};

TEST_F(ConnApi, ListsInPagesAndClosesOneConnection) {
  const std::string key = addRule("blacklist");
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(dial(listen_));
    ASSERT_EQ("hi" + to_string(i), echo(clients.back(), "hi" + to_string(i)));
  }
  const auto all = list(key);
  ASSERT_EQ(0, all.at("ret").as_int64());
  EXPECT_EQ(3, all.at("data").at("Total").as_int64());
  const auto& rows = all.at("data").at("Connections").as_array();
  ASSERT_EQ(3u, rows.size());
  std::vector<std::string> keys;
  for (const auto& kv : rows[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ((std::vector<std::string>{"Id", "Proxy", "Protocol", "Client", "Target", "Start", "Last",
                                      "In", "Out", "Loop"}),
            keys);
  EXPECT_EQ("tcp@127.0.0.1:" + to_string(listen_), Text(rows[0].at("Proxy")));
  EXPECT_EQ(3, rows[0].at("In").as_int64());

  // A page is a slice of the whole list in its order.
  const auto page = list(key, "&offset=1&limit=1");
  EXPECT_EQ(3, page.at("data").at("Total").as_int64());
  ASSERT_EQ(1u, page.at("data").at("Connections").as_array().size());
  EXPECT_EQ(rows[1].at("Id"), page.at("data").at("Connections").at(0).at("Id"));
  EXPECT_TRUE(list(key, "&offset=5").at("data").at("Connections").as_array().empty());
  EXPECT_EQ(R"({"msg":"规则[nope]不存在","ret":1})", Call(ruleconnections, "GET", "/api/rule/connections?key=nope").body);

  const std::string id = to_string(rows[1].at("Id").to_number<int64_t>());
  const std::string client = Text(rows[1].at("Client"));
  const Reply closed = Call(closeconnection, "DELETE", "/api/rule/connection?id=" + id);
  EXPECT_EQ("连接已关闭", Text(BodyJson(closed).at("msg"))) << closed.body;
  EXPECT_EQ(0, BodyJson(closed).at("ret").as_int64());
  for (const int fd : clients) {
    if (localAddress(fd) == client) {
      EXPECT_TRUE(ClosedByPeer(fd));
    } else {
      EXPECT_EQ("ok", echo(fd, "ok"));
    }
  }
  bool logged = false;
  for (const auto& l : LogMessages()) logged |= l.find("closed by admin") != std::string::npos && l.find(client) != std::string::npos;
  EXPECT_TRUE(logged);
  // The id of a connection that has gone, or none at all, closes nothing.
  for (const std::string& bad : {id, std::string("abc"), std::string(""), std::string("-3")}) {
    EXPECT_EQ("{\"msg\":\"连接[" + bad + "]不存在或已结束\",\"ret\":1}",
              Call(closeconnection, "DELETE", "/api/rule/connection?id=" + bad).body);
  }
  EXPECT_EQ(2, list(key).at("data").at("Total").as_int64());
  for (const int fd : clients) ::close(fd);
}

TEST_F(ConnApi, BlockRefusesTheNextConnectionAndClosesTheCurrent) {
  struct Case {
    const char* mode;
    bool blacklisted;  // else: taken off the whitelist
  };
  for (const Case c : {Case{"blacklist", true}, Case{"", true}, Case{"whitelist", false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_OK(config::BlackListDelete("127.0.0.1"));
    ASSERT_TRUE(config::WhiteListAdd("127.0.0.1", 5).SaveStatus.ok());
    const std::string key = addRule(c.mode);
    const int fd = dial(listen_);
    ASSERT_EQ("x", echo(fd, "x"));
    const auto rows = list(key).at("data").at("Connections").as_array();
    ASSERT_EQ(1u, rows.size());
    const std::string id = to_string(rows[0].at("Id").to_number<int64_t>());
    const Reply r = Call(blockconnection, "POST", "/api/rule/connection/block?id=" + id + "&life=2");
    EXPECT_EQ(0, BodyJson(r).at("ret").as_int64()) << r.body;
    EXPECT_EQ("", Text(BodyJson(r).at("syncres")));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    // The next connection is refused at admission: closed before a byte.
    const int next = dial(listen_);
    EXPECT_EQ("", echo(next, "y"));
    ::close(next);
    const auto black = config::GetBlackList();
    const auto white = config::GetWhiteList();
    EXPECT_EQ(c.blacklisted ? 1u : 0u, black.size());
    EXPECT_EQ(c.blacklisted ? 1u : 0u, white.size());
    if (c.blacklisted && !black.empty()) EXPECT_EQ("127.0.0.1", black[0].IP);
    EXPECT_EQ(R"({"msg":"连接[)" + id + R"(]不存在或已结束","ret":1})",
              Call(blockconnection, "POST", "/api/rule/connection/block?id=" + id).body);
    Call(deleterule, "DELETE", "/api/rule?rule=" + key);
  }
}

// The new routes sit behind the token guard like the rest of the API.
class ConnApiOverHttp : public ApiOverHttpTest {};

TEST_F(ConnApiOverHttp, RoutesNeedTheLoginToken) {
  const std::string token = LoginToken();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/rule/connections?key=x"},
           {"DELETE", "/api/rule/connection?id=1"},
           {"POST", "/api/rule/connection/block?id=1"}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(-1, BodyJson(Reply::JsonText(server_->Fetch(method, target).body)).at("ret").as_int64());
    const auto ok = server_->Fetch(method, target, {{"Authorization", token}});
    EXPECT_EQ(1, BodyJson(Reply::JsonText(ok.body)).at("ret").as_int64()) << ok.body;
  }
}

}  // namespace
}  // namespace tarnwick::web
