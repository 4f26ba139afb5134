// Address detection from web services, against loopback services.
#include "config/public_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/testing/https_test_server.h"
#include "util/testing/log_capture.h"

namespace tarnwick::config {
namespace {

using util::testing::HttpsTestServer;
using util::testing::LogCapture;
using util::testing::ReceivedRequest;
using util::testing::ServerReply;

TEST(FindWholeAddress, TakesTheFirstWholeAddressOfTheFamily) {
  struct {
    const char* text;
    bool ipv6;
    const char* want;  // "" for none
  } cases[] = {
      {"203.0.113.7\n", false, "203.0.113.7"},
      {"<html><body>Current IP Address: 198.51.100.20</body></html>", false, "198.51.100.20"},
      {"nginx 1.2.3.4 says 5.6.7.8", false, "1.2.3.4"},
      {"1.2.3.4.5", false, ""},
      {"x1.2.3.4", false, ""},
      {"1.2.3.4.5 then 8.8.8.8", false, "8.8.8.8"},
      {"256.1.1.1", false, ""},  // "56.1.1.1" would be part of a longer number
      {"no address", false, ""},
      {"2001:DB8::5\n", true, "2001:db8::5"},
      {"ip=2001:db8:0:0::1;", true, "2001:db8::1"},
      {"a::before", true, ""},
      {"203.0.113.7", true, ""},
  };
  for (const auto& c : cases) {
    auto got = FindWholeAddress(c.text, c.ipv6);
    EXPECT_EQ(got.value_or(""), c.want) << c.text;
  }
}

TEST(IsSpecialAddress, PrivateAndSpecialRangesButNotDocumentation) {
  for (const char* a : {"0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1",
                        "172.16.0.1", "172.31.255.255", "192.168.1.10", "::", "::1", "::ffff:8.8.8.8", "fc00::1",
                        "fd00::5", "fe80::1", "febf::1", "bogus"}) {
    EXPECT_TRUE(IsSpecialAddress(a)) << a;
  }
  for (const char* a : {"203.0.113.7", "198.51.100.20", "192.0.2.1", "100.128.0.1", "172.32.0.1", "8.8.8.8",
                        "2001:db8::5", "2400:cb00::1", "fec0::1"}) {
    EXPECT_FALSE(IsSpecialAddress(a)) << a;
  }
}

TEST(SameAddress, ComparesParsedAddresses) {
  EXPECT_TRUE(SameAddress("2001:DB8::5", "2001:db8:0::5"));
  EXPECT_TRUE(SameAddress("1.2.3.4", "1.2.3.4"));
  EXPECT_FALSE(SameAddress("1.2.3.4", "1.2.3.5"));
  EXPECT_FALSE(SameAddress("::ffff:1.2.3.4", "1.2.3.4"));
  EXPECT_FALSE(SameAddress("", ""));
}

class AddressServices : public ::testing::Test {
 protected:
  // Each path of the server answers as the table says.
  HttpsTestServer server_{[](const ReceivedRequest& r) {
    const std::string p = r.Path();
    if (p == "/garbage") return ServerReply{200, {}, "<html>no address here</html>"};
    if (p == "/v4") return ServerReply{200, {}, "198.51.100.20\n"};
    if (p == "/error") return ServerReply{500, {}, "upstream 203.0.113.9 failed"};
    if (p == "/private") return ServerReply{200, {}, "192.168.1.10"};
    if (p == "/cgnat") return ServerReply{200, {}, "100.64.1.2\n"};
    if (p == "/loopback") return ServerReply{200, {}, "127.0.0.1"};
    if (p == "/v6") return ServerReply{200, {}, "2001:DB8::5"};
    if (p == "/ula") return ServerReply{200, {}, "fd00::5"};
    return ServerReply{404, {}, ""};
  }};
  std::string url(const std::string& path) const { return server_.BaseURL() + path; }
  std::string refused() const {
    HttpsTestServer gone([](const ReceivedRequest&) { return ServerReply{}; });
    return gone.BaseURL() + "/?key=secret";
  }
};

TEST_F(AddressServices, RefusedThenGarbageThenAnswer) {
  LogCapture log;
  const std::string dead = refused();
  EXPECT_EQ(GetIpv4AddrFromURLs({dead, url("/garbage"), "  " + url("/v4") + " \t"}), "198.51.100.20");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "连接失败!" + dead.substr(0, dead.find('?')) + "?key=…查看接口能否返回IPv4地址</a>,");
  EXPECT_EQ(lines[1], "获取IPv4结果失败! 接口: " + url("/garbage") + " ,返回值: ");
  // Blanks around the URL were trimmed before the request.
  EXPECT_EQ(server_.Requests().back().Target, "/v4");
}

TEST_F(AddressServices, ErrorStatusAndPrivateAnswersAreSkipped) {
  LogCapture log;
  EXPECT_EQ(GetIpv4AddrFromURLs({url("/error"), url("/private"), url("/cgnat"), url("/v4")}), "198.51.100.20");
  EXPECT_EQ(log.Count("返回状态码: 500"), 1u);
  EXPECT_EQ(log.Count("192.168.1.10 是内网或运营商级NAT地址"), 1u);
  EXPECT_EQ(log.Count("100.64.1.2 是内网或运营商级NAT地址"), 1u);
  EXPECT_EQ(GetIpv6AddrFromURLs({url("/ula"), url("/v6")}), "2001:db8::5");
  EXPECT_EQ(log.Count("fd00::5 是内网地址"), 1u);
}

TEST_F(AddressServices, ATaskThatAllowsPrivateAddressesTakesThemButNeverLoopback) {
  AddressSource s;
  s.AllowPrivate = true;
  s.URLs = {url("/cgnat")};
  EXPECT_EQ(GetPublicAddress(s), "100.64.1.2");
  s.URLs = {url("/loopback"), url("/private")};
  EXPECT_EQ(GetPublicAddress(s), "192.168.1.10");
  s.IPv6 = true;
  s.URLs = {url("/ula")};
  EXPECT_EQ(GetPublicAddress(s), "fd00::5");
  s.AllowPrivate = false;
  EXPECT_EQ(GetPublicAddress(s), "");
}

// A service that takes the connection and never answers (the kernel
// completes the handshake for a listening socket nobody accepts on).
class HungService {
 public:
  HungService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~HungService() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(AddressServices, AServiceThatHangsCostsItsLimitAndTheNextOneAnswers) {
  HungService hung;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetIpv4AddrFromURLs({hung.URL(), url("/v4")}), "198.51.100.20");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(log.Count("连接失败!" + hung.URL()), 1u);
  // The limit per service plus generous slack for a loaded machine; the
  // outbound client's own limit is 30 s.
  EXPECT_LT(took, std::chrono::milliseconds(kAddressServiceTimeoutMs) + std::chrono::seconds(10));
}

TEST_F(AddressServices, NothingFoundGivesEmptyAndAnEmptyListLogsNothing) {
  LogCapture log;
  EXPECT_EQ(GetIpv6AddrFromURLs({url("/v4")}), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"获取IPv6结果失败! 接口: " + url("/v4") + " ,返回值: "});
  log.Clear();
  EXPECT_EQ(GetPublicAddress(AddressSource{}), "");
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace tarnwick::config
