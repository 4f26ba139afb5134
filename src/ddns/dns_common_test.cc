#include <gtest/gtest.h>

#include <optional>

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

TEST(DNSCommon, SlowDownAnswersAndTheirWait) {
  const int64_t now = 1'700'000'000 * kSecondNanos;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    int status;
    const char* retryAfter;  // nullptr: no header
    std::optional<int64_t> waitSeconds;
  };
  const Case cases[] = {
      {200, "30", std::nullopt},
      {400, nullptr, std::nullopt},
      {503, nullptr, std::nullopt},  // an outage, not a rate limit
      {429, nullptr, kRateLimitHoldNanos / kSecondNanos},
      {429, "120", 120},
      {429, " 7 ", 7},
      {503, "60", 60},
      {429, "Tue, 14 Nov 2023 22:15:20 GMT", 120},
      {429, "Tue, 14 Nov 2023 22:00:00 GMT", 0},  // already past
      {429, "soon", kRateLimitHoldNanos / kSecondNanos},
      {429, "-5", kRateLimitHoldNanos / kSecondNanos},
      {429, "999999999", kMaxRetryAfterNanos / kSecondNanos},
  };
  for (const Case& c : cases) {
    util::HttpResponse r;
    r.Status = c.status;
    if (c.retryAfter) r.Headers.emplace_back("retry-after", c.retryAfter);
    const auto wait = RateLimitWaitNanos(core::Result<util::HttpResponse>(r), now);
    SCOPED_TRACE(c.retryAfter ? c.retryAfter : "<none>");
    ASSERT_EQ(c.waitSeconds.has_value(), wait.has_value()) << c.status;
    if (wait) EXPECT_EQ(*c.waitSeconds, *wait / kSecondNanos);
  }
  EXPECT_FALSE(RateLimitWaitNanos(core::Error("Couldn't connect to server"), now));
}

}  // namespace
}  // namespace tarnwick::ddns
