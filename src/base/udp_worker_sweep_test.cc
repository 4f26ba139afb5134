// The idle sweep: idle mappings go, and an idle worker gives its batches back.
#include <gtest/gtest.h>

#include "base/testing/udp_relay.h"

namespace tarnwick::base {
namespace {

using namespace udp_testing;

TEST_F(UDPRelay, IdleMappingExpiresAndRepliesKeepItAlive) {
  Server echo;
  auto p = makeProxy(echo.Port());
  p->SetIdleTiming(300ms, 20ms);
  start(p);
  Client c(p->ListeningPort());
  c.Send("one");
  ASSERT_EQ("one", c.Recv());
  EXPECT_EQ(2, p->GetCurrentConnections());
  EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; }));
  c.Send("two");  // a fresh mapping: a new source port at the target
  ASSERT_EQ("two", c.Recv());
  EXPECT_EQ(2u, echo.SourcePorts().size());

  // A target that keeps talking keeps the mapping alive past the idle time.
  Server chatty([](Server& s, const sockaddr_in& from, const std::string& d) {
    for (int i = 0; i < 12; ++i) {
      s.Reply(from, d);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto q = makeProxy(chatty.Port());
  q->SetIdleTiming(300ms, 20ms);
  start(q);
  Client k(q->ListeningPort());
  k.Send("hi");
  for (int i = 0; i < 12; ++i) ASSERT_EQ("hi", k.Recv()) << i;
  EXPECT_EQ(2, q->GetCurrentConnections());
  EXPECT_TRUE(WaitUntil([&] { return q->GetCurrentConnections() == 0; }));
}

// A proxy that sees no traffic holds no receive or send batches: a worker
// builds them with its first datagram and gives them back once it has been
// idle for a sweep period; the next datagram builds them again.
TEST_F(UDPRelay, BatchesComeWithTheFirstDatagramAndGoWhenIdle) {
  struct Case {
    const char* name;
    bool shortMode;
    bool performance;
  };
  Server echo;
  int64_t oneWorker = 0;
  for (const Case& k : {Case{"mappings", false, false}, Case{"short mode", true, false},
                        Case{"performance mode", false, true}}) {
    SCOPED_TRACE(k.name);
    RelayRuleOptions o;
    o.UDPShortMode = k.shortMode;
    o.UDPProxyPerformanceMode = k.performance;
    auto p = makeProxy(echo.Port(), o);
    p->SetIdleTiming(500ms, 20ms);
    start(p);
    EXPECT_EQ(0, p->BatchBytes());
    Client c(p->ListeningPort());
    for (const std::string d : {"one", "two"}) {
      const size_t before = echo.Count();
      c.Send(d);
      ASSERT_TRUE(WaitUntil([&] { return echo.Count() == before + 1; }));
      if (!k.shortMode) {
        // Short mode's 30 ms for the answer may pass on a loaded machine.
        ASSERT_EQ(d, c.Recv());
        EXPECT_GT(p->BatchBytes(), 0);  // the mapping holds them
        // Only the worker that got the client builds them.
        if (oneWorker == 0) oneWorker = p->BatchBytes();
        EXPECT_EQ(oneWorker, p->BatchBytes()) << p->ListenSocketCount() << " sockets";
      }
      EXPECT_TRUE(WaitUntil([&] { return p->BatchBytes() == 0; }));
      EXPECT_EQ(0, p->GetCurrentConnections());
    }
  }
}

}  // namespace
}  // namespace tarnwick::base
