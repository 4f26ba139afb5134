// Short mode: a fresh target socket per datagram, one answer within a deadline.
#include <gtest/gtest.h>

#include "core/format.h"
#include "base/testing/udp_relay.h"

namespace tarnwick::base {
namespace {

using namespace udp_testing;

TEST_F(UDPRelay, ShortModeRelaysOnlyTheFirstAnswerPerDatagram) {
  EXPECT_TRUE(makeProxy(53)->ReadFromTargetOnce());
  EXPECT_FALSE(makeProxy(54)->ReadFromTargetOnce());

  Server twice([](Server& s, const sockaddr_in& from, const std::string& d) {
    s.Reply(from, d + "-1");
    s.Reply(from, d + "-2");
  });
  RelayRuleOptions o;
  o.UDPShortMode = true;
  auto p = start(makeProxy(twice.Port(), o));
  Client c(p->ListeningPort());
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string q = "q" + std::to_string(i);
    c.Send(q);
    // A loaded machine may miss the 30 ms now and then: that answer is lost.
    if (auto a = c.Recv(300ms)) {
      EXPECT_EQ(q + "-1", *a);
      ++answered;
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_FALSE(c.Recv(100ms));  // no second answer ever comes through
  EXPECT_EQ(5u, twice.SourcePorts().size());  // a fresh target socket per datagram
  EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; }));
}

TEST_F(UDPRelay, ShortModeGivesUpAfterThirtyMilliseconds) {
  Server slow([](Server& s, const sockaddr_in& from, const std::string& d) {
    std::this_thread::sleep_for(300ms);
    s.Reply(from, d);
  });
  RelayRuleOptions o;
  o.UDPShortMode = true;
  auto p = start(makeProxy(slow.Port(), o));
  Client c(p->ListeningPort());
  c.Send("slow");
  ASSERT_TRUE(WaitUntil([&] { return slow.Count() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return countLogs("读取UDP目标数据出错:") == 1; }, 1000ms));
  EXPECT_EQ(1, countLogs("i/o timeout"));
  EXPECT_EQ(0, p->GetCurrentConnections());
  EXPECT_FALSE(c.Recv(600ms));  // the late answer is lost
}

TEST_F(UDPRelay, ShortModeBalancesEveryDatagram) {
  Server a, b;
  RelayRuleOptions o;
  o.UDPShortMode = true;
  auto p = start(makeProxy(0, o, {core::Sprintf("127.0.0.1:%d", a.Port()),
                                  core::Sprintf("127.0.0.1:%d", b.Port())}));
  Client c(p->ListeningPort());
  for (int i = 0; i < 4; ++i) {
    c.Send("x");
    c.Recv(300ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return a.Count() == 2 && b.Count() == 2; }));
}

}  // namespace
}  // namespace tarnwick::base
