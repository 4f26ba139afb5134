#include "base/relay_poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>


#include "base/engine.h"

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

// Runs f on loop 0's thread and waits for it.
void onLoop(const std::function<void()>& f) {
  auto done = std::make_shared<std::promise<void>>();  // the loop may still hold it
  auto finished = done->get_future();
  Engine::Loop(0).Post([&f, done] {
    f();
    done->set_value();
  });
  finished.wait();
}

// An endpoint over an eventfd that records what reaches it.
struct Counting : RelayEndpoint {
  void OnEvent(int, uint32_t) override {
    ++events;
    if (onEvent) onEvent();
  }
  void OnBatchEnd() override {
    ++batchEnds;
    eventsAtBatchEnd = *dispatched;
  }
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  uint64_t key = 0;
  int events = 0;
  std::atomic<int> batchEnds{0};
  int eventsAtBatchEnd = -1;
  int* dispatched = nullptr;
  std::function<void()> onEvent;
};

// The batch-end call comes once, after every event of the batch, and never
// to an endpoint that left during the batch.
TEST(RelayPoller, BatchEndComesAfterTheWholeBatchAndOnlyToEndpointsStillThere) {
  RelayPoller& poller = RelayPoller::Of(0);
  int dispatched = 0;
  Counting asks, leaves, remover;
  for (Counting* e : {&asks, &leaves, &remover}) e->dispatched = &dispatched;
  asks.onEvent = [&] {
    ++dispatched;
    poller.AfterBatch(asks.key);
  };
  leaves.onEvent = [&] {
    ++dispatched;
    poller.AfterBatch(leaves.key);
  };
  // Whichever comes first, `leaves` is gone before the batch ends.
  remover.onEvent = [&] {
    ++dispatched;
    if (leaves.key != 0) poller.Detach(leaves.key);
    leaves.key = 0;
  };
  onLoop([&] {
    for (Counting* e : {&asks, &leaves, &remover}) {
      e->key = poller.Attach(e);
      ASSERT_TRUE(poller.AddDatagram(e->fd, e->key));
    }
  });

  // All three become ready while the loop is held, so one wait reports them.
  std::promise<void> release;
  std::promise<void> held;
  Engine::Loop(0).Post([&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  for (Counting* e : {&asks, &leaves, &remover}) {
    const uint64_t one = 1;
    ASSERT_EQ(8, ::write(e->fd, &one, sizeof one));
  }
  release.set_value();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (asks.batchEnds.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  onLoop([&] {
    EXPECT_EQ(1, asks.batchEnds.load());
    EXPECT_EQ(1, asks.events);
    EXPECT_EQ(1, remover.events);
    EXPECT_EQ(0, leaves.batchEnds.load());
    EXPECT_EQ(dispatched, asks.eventsAtBatchEnd) << "called before the batch was through";
    EXPECT_GE(dispatched, 2);
    poller.Detach(asks.key);
    poller.Detach(remover.key);
    if (leaves.key != 0) poller.Detach(leaves.key);
    for (Counting* e : {&asks, &leaves, &remover}) ::close(e->fd);
  });
}

}  // namespace
}  // namespace tarnwick::base
