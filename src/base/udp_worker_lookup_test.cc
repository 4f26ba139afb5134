// Targets by name: lookups that hold up nobody, failures not asked again per datagram.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/testing/seams.h"
#include "core/format.h"
#include "base/testing/udp_relay.h"

namespace tarnwick::base {
namespace {

using namespace udp_testing;

TEST_F(UDPRelay, TargetsByNameAndTargetsThatDoNotResolve) {
  Server echo;  // "localhost" comes from the hosts file: no query leaves the host
  auto named = CreateUDPProxy("udp", "127.0.0.1", "localhost", nullptr, 0, echo.Port(), {});
  ASSERT_OK(named);
  auto p = start(std::dynamic_pointer_cast<UDPProxy>(*named));
  Client c(p->ListeningPort());
  c.Send("by name");
  EXPECT_EQ("by name", c.Recv());

  // An IPv6 target of a "udp4" rule: every datagram is dropped with a line.
  auto wrong = CreateUDPProxy("udp4", "127.0.0.1", "::1", nullptr, 0, 9, {});
  ASSERT_OK(wrong);
  auto q = start(std::dynamic_pointer_cast<UDPProxy>(*wrong));
  Client d(q->ListeningPort());
  d.Send("a");
  d.Send("b");
  EXPECT_TRUE(WaitUntil([&] {
    return countLogs("解析UDP目标地址[[::1]:9]出错:address ::1: no suitable address found") == 2;
  }));
  EXPECT_EQ(0, q->GetCurrentConnections());
  EXPECT_EQ(0, q->GetTrafficIn());
}

// Names the lookup knows: "slow.test" answers 127.0.0.1 after a second,
// "bad.test" fails at once; every lookup is counted.
std::atomic<int> lookups{0};
boost::system::error_code fakeLookup(const std::string& host, std::vector<boost::asio::ip::address>& found) {
  ++lookups;
  if (host != "slow.test") return boost::asio::error::host_not_found;
  std::this_thread::sleep_for(1000ms);
  found.push_back(boost::asio::ip::address_v4::loopback());
  return {};
}

struct FakeLookupInstalled {
  FakeLookupInstalled() {
    lookups = 0;
    SetTargetLookupForTest(&fakeLookup);
  }
  ~FakeLookupInstalled() { SetTargetLookupForTest(nullptr); }
};

TEST_F(UDPRelay, ANewClientsLookupHoldsUpNobodyAndNothingSpins) {
  FakeLookupInstalled fake;
  Server echo;
  const std::string literal = core::Sprintf("127.0.0.1:%d", echo.Port());
  const std::string slow = core::Sprintf("slow.test:%d", echo.Port());
  auto p = start(makeProxy(0, {}, {literal, slow}));
  Client mapped(p->ListeningPort());
  mapped.Send("first");
  ASSERT_EQ("first", mapped.Recv());

  Client waiting(p->ListeningPort());  // the second target: a lookup of a second
  for (const char* d : {"a", "b", "c"}) waiting.Send(d);
  const double cpuBefore = processCPUSeconds();
  const auto begin = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 14; ++i) {  // 700 ms, within the lookup
    mapped.Send("tick");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ("tick", mapped.Recv(2000ms)) << i;
    answered += std::chrono::steady_clock::now() - sent < 250ms;
    std::this_thread::sleep_for(50ms);
  }
  const double cpu = processCPUSeconds() - cpuBefore;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms) << "mapped clients did not wait";
  EXPECT_GE(answered, 12);
  EXPECT_LT(cpu, 0.4) << "a loop spun while the lookup was under way";

  // The held datagrams go out, in order, once the lookup answers.
  EXPECT_EQ("a", waiting.Recv());
  EXPECT_EQ("b", waiting.Recv());
  EXPECT_EQ("c", waiting.Recv());
  EXPECT_EQ(1, lookups.load());
  EXPECT_EQ(0, p->DroppedDatagrams());
}

TEST_F(UDPRelay, AFailedLookupIsNotRepeatedPerDatagram) {
  FakeLookupInstalled fake;
  auto made = CreateUDPProxy("udp", "127.0.0.1", "bad.test", nullptr, 0, 9, {});
  ASSERT_OK(made);
  auto p = start(std::dynamic_pointer_cast<UDPProxy>(*made));
  Client first(p->ListeningPort());
  first.Send("x");
  ASSERT_TRUE(WaitUntil([&] { return p->DroppedDatagrams() == 1; }));
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(std::make_unique<Client>(p->ListeningPort()));
    others.back()->Send("y");
  }
  EXPECT_TRUE(WaitUntil([&] { return p->DroppedDatagrams() == 6; }));
  EXPECT_EQ(1, lookups.load());
  EXPECT_EQ(1, countLogs("解析UDP目标地址[bad.test:9]出错:lookup bad.test: no such host"));
  EXPECT_EQ(0, p->GetCurrentConnections());
}

}  // namespace
}  // namespace tarnwick::base
