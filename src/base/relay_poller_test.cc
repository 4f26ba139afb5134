#include "base/relay_poller.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::base {
namespace {

struct Endpoint : RelayEndpoint {
  void OnEvent(int, uint32_t) override {}
};

TEST(SlotTable, LateEventsNeverReachANewEndpoint) {
  Endpoint a, b, c;
  SlotTable t;
  const uint64_t ka = t.Attach(&a);
  const uint64_t kb = t.Attach(&b);
  EXPECT_EQ(&a, t.Find(ka));
  EXPECT_EQ(&a, t.Find(ka | 1)) << "the socket bit is ignored";
  EXPECT_EQ(&b, t.Find(kb));

  // a leaves; c takes its slot under a new generation.
  t.Detach(ka);
  EXPECT_EQ(nullptr, t.Find(ka));
  const uint64_t kc = t.Attach(&c);
  EXPECT_EQ(ka >> 1 & 0x7fffffffu, kc >> 1 & 0x7fffffffu) << "the slot is reused";
  EXPECT_NE(ka, kc);
  EXPECT_EQ(nullptr, t.Find(ka)) << "an event queued for a finds nothing";
  EXPECT_EQ(&c, t.Find(kc));
  EXPECT_EQ(2u, t.Live());

  // An endpoint that re-attaches (a TCP connection trying its next target
  // address) gets a new key: events of the socket it closed find nothing.
  t.Detach(kc);
  const uint64_t kc2 = t.Attach(&c);
  EXPECT_EQ(nullptr, t.Find(kc));
  EXPECT_EQ(&c, t.Find(kc2));

  // Keys never set the engine's reserved top bit, whatever the generation.
  for (int i = 0; i < 1000; ++i) t.Detach(t.Attach(&a));
  EXPECT_EQ(0u, t.Attach(&a) >> 63);
  EXPECT_EQ(nullptr, t.Find(uint64_t{99} << 1)) << "a slot never made";
}

}  // namespace
}  // namespace tarnwick::base
