#include "base/proxy_protocol.h"

#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/assert_ok.h"

namespace tarnwick::base {
namespace {

namespace ip = boost::asio::ip;

ProxyEndpoint ep(const char* addr, uint16_t port) { return {ip::make_address(addr), port}; }

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// The protocol document's own v1 lines.
TEST(ProxyHeader, PublishedV1LinesRoundTrip) {
  struct Case {
    std::string line;
    std::optional<ProxyEndpoint> src, dst;
  } cases[] = {
      {"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", ep("255.255.255.255", 65535),
       ep("255.255.255.255", 65535)},
      {"PROXY TCP6 ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", std::nullopt, std::nullopt},
      {"PROXY UNKNOWN\r\n", std::nullopt, std::nullopt},
      {"PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", ep("192.168.0.1", 56324),
       ep("192.168.0.11", 443)},
      {"PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "65535 65535\r\n",
       ep("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       ep("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto h = ParseProxyHeader(bytes(c.line + "GET /"));
    if (c.line.find("f...f") != std::string::npos) {  // the document's abbreviation, not a header
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(kProxyHeaderMalformed, h.error().Code());
      continue;
    }
    ASSERT_OK(h);
    EXPECT_EQ(1, h->version);
    EXPECT_EQ(c.line.size(), h->size);
    EXPECT_EQ(c.src, h->source);
    EXPECT_EQ(c.dst, h->destination);
    EXPECT_EQ(c.line, BuildProxyHeaderV1(c.src, c.dst));
  }
  // The longest line the document allows is an UNKNOWN one with addresses.
  const std::string longest =
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
      "65535 65535\r\n";
  ASSERT_EQ(kProxyV1MaxSize, longest.size());
  auto h = ParseProxyHeader(bytes(longest));
  ASSERT_OK(h);
  EXPECT_EQ(longest.size(), h->size);
  EXPECT_FALSE(h->source.has_value());
}

TEST(ProxyHeader, V2IsBuiltByteForByte) {
  const std::string v4 = kSig + std::string("\x21\x11\x00\x0C", 4) +
                         std::string("\xC0\x00\x02\x01\xC6\x33\x64\x07\xD2\x04\x01\xBB", 12);
  EXPECT_EQ(v4, BuildProxyHeaderV2(ep("192.0.2.1", 53764), ep("198.51.100.7", 443), false));
  std::string udp = v4;
  udp[13] = '\x12';
  EXPECT_EQ(udp, BuildProxyHeaderV2(ep("192.0.2.1", 53764), ep("198.51.100.7", 443), true));

  std::string v6 = kSig + std::string("\x21\x21\x00\x24", 4);
  v6 += std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01';
  v6 += std::string(15, '\0') + '\x01';
  v6 += std::string("\x00\x50\x1F\x90", 4);
  EXPECT_EQ(v6, BuildProxyHeaderV2(ep("2001:db8::1", 80), ep("::1", 8080), false));
  // A dual-stack listener sees IPv4 clients as mapped: sent as IPv4.
  EXPECT_EQ(v4, BuildProxyHeaderV2(ep("::ffff:192.0.2.1", 53764), ep("::ffff:198.51.100.7", 443),
                                   false));
  // Mixed families: both as IPv6.
  EXPECT_EQ("PROXY TCP6 ::ffff:192.0.2.1 ::1 1 2\r\n",
            BuildProxyHeaderV1(ep("192.0.2.1", 1), ep("::1", 2)));
  EXPECT_EQ(kSig + std::string("\x20\x00\x00\x00", 4), BuildProxyHeaderV2(std::nullopt, std::nullopt, false));

  for (const std::string& h : {v4, v6}) {
    auto parsed = ParseProxyHeader(bytes(h + "tail"));
    ASSERT_OK(parsed);
    EXPECT_EQ(h.size(), parsed->size);
    EXPECT_EQ(2, parsed->version);
  }
  auto p = ParseProxyHeader(bytes(v6));
  ASSERT_OK(p);
  EXPECT_EQ(ep("2001:db8::1", 80), p->source);
  EXPECT_EQ(ep("::1", 8080), p->destination);
}

TEST(ProxyHeader, V2LocalUnixAndExtensionsCarryNoClientButKeepTheirLength) {
  // LOCAL with an address block: no client; TLVs after an address: skipped.
  const std::string local = kSig + std::string("\x20\x11\x00\x0C", 4) + std::string(12, '\x07');
  const std::string tlv = kSig + std::string("\x21\x11\x00\x11", 4) +
                          std::string("\x0A\x00\x00\x01\x0A\x00\x00\x02\x00\x01\x00\x02", 12) +
                          std::string("\x04\x00\x02\xAB\xCD", 5);
  const std::string unix = kSig + std::string("\x21\x31\x00\xD8", 4) + std::string(216, 'x');
  for (const std::string& h : {local, tlv, unix}) {
    auto p = ParseProxyHeader(bytes(h + "x"));
    ASSERT_OK(p);
    EXPECT_EQ(h.size(), p->size);
    EXPECT_EQ(h == tlv, p->source.has_value());
  }
}

TEST(ProxyHeader, PrefixesAreIncompleteAndBadInputIsMalformed) {
  const std::string v1 = "PROXY TCP4 192.0.2.1 192.0.2.2 1000 2000\r\n";
  const std::string v2 = BuildProxyHeaderV2(ep("192.0.2.1", 1), ep("192.0.2.2", 2), false);
  for (const std::string& whole : {v1, v2}) {
    for (size_t n = 0; n < whole.size(); ++n) {
      auto p = ParseProxyHeader(bytes(whole.substr(0, n)));
      ASSERT_FALSE(p.ok()) << n;
      EXPECT_EQ(kProxyHeaderIncomplete, p.error().Code()) << n;
    }
  }
  std::string badVersion = v2;
  badVersion[12] = '\x11';
  std::string badCommand = v2;
  badCommand[12] = '\x22';
  std::string badFamily = v2;
  badFamily[13] = '\x41';
  std::string shortBlock = v2;
  shortBlock[15] = '\x08';
  std::string tooLong = v2;
  tooLong[14] = '\x04';
  tooLong[15] = '\x01';  // 1025 bytes of payload
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n",
      "PROXY TCP5 192.0.2.1 192.0.2.2 1 2\r\n",
      "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\n",
      "PROXY TCP4 192.0.2.1 192.0.2.2 1 2 3\r\n",
      "PROXY TCP4 192.0.2.1 192.0.2.2 1\r\n",
      "PROXY TCP4 192.0.2.1  192.0.2.2 1 2\r\n",
      "PROXY TCP4 ::1 192.0.2.2 1 2\r\n",
      "PROXY TCP6 192.0.2.1 ::1 1 2\r\n",
      "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n",
      "PROXY TCP4 192.0.2.1 192.0.2.2 65536 2\r\n",
      "PROXY TCP4 192.0.2.1 192.0.2.2 -1 2\r\n",
      "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\r\n",
      "PROXY UNKNOWN" + std::string(100, ' '),  // 107 bytes and no line end
      badVersion, badCommand, badFamily, shortBlock, tooLong,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    auto p = ParseProxyHeader(bytes(c));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(kProxyHeaderMalformed, p.error().Code());
  }
}

TEST(ProxyHeader, TrustedSourcesMatchAddressesAndNetworks) {
  auto t = TrustedSources::Parse({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "0.0.0.0/0x"});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ("PROXY协议可信来源[0.0.0.0/0x]格式有误", t.error().Message());
  for (const char* bad : {"nas.lan", "10.0.0.0/33", "::/129", "10.0.0.0/", "fe80::1%eth0"}) {
    EXPECT_FALSE(TrustedSources::Parse({bad}).ok()) << bad;
  }
  t = TrustedSources::Parse({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "::ffff:198.51.100.0/120"});
  ASSERT_OK(t);
  const struct {
    const char* addr;
    bool in;
  } cases[] = {{"10.255.1.2", true},      {"11.0.0.1", false},     {"192.0.2.7", true},
               {"192.0.2.8", false},      {"::ffff:10.1.1.1", true}, {"2001:db8:ffff::1", true},
               {"2001:db9::1", false},    {"198.51.100.9", true},  {"198.51.101.9", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.in, t->Contains(ip::make_address(c.addr))) << c.addr;
  }
  EXPECT_TRUE(TrustedSources::Parse({"0.0.0.0/0"})->Contains(ip::make_address("203.0.113.1")));
  EXPECT_FALSE(TrustedSources::Parse({"0.0.0.0/0"})->Contains(ip::make_address("::1")));
}

}  // namespace
}  // namespace tarnwick::base
