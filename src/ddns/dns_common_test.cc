#include <gtest/gtest.h>

#include "ddns/dns.h"

namespace tarnwick::ddns {
namespace {

TEST(DNSCommon, TTLTextsAndNumbers) {
  struct Case {
    const char* ttl;
    int cloudflare;  // default 1
    int huawei;      // default 300
  };
  const Case cases[] = {{"", 1, 300}, {"auto", 1, 300}, {"120", 120, 120}, {"+120", 120, 120},
                        {"12.5", 1, 300}, {" 120", 1, 300}, {"-5", -5, -5}, {"99999999999", 1, 300}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.cloudflare, IntTTL(c.ttl, 1)) << c.ttl;
    EXPECT_EQ(c.huawei, IntTTL(c.ttl, 300)) << c.ttl;
  }
  EXPECT_EQ("600", TextTTL(""));
  EXPECT_EQ("abc", TextTTL("abc"));  // passed on; the provider decides
  EXPECT_EQ("Code: x", ErrorMessage(core::Error("Code: x\n")));
}

}  // namespace
}  // namespace tarnwick::ddns
