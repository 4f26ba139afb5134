#include "web/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::web {
namespace {

using State = ConnectionTable::State;
using Clock = ConnectionTable::Clock;

struct Fixture {
  ConnectionTable table{3, 2};
  Clock::time_point t0 = Clock::now();
  std::vector<std::string> evicted;

  bool admit(const std::string& source, int at, ConnectionTable::Slot& slot, const std::string& name) {
    if (!table.Admit(source, t0 + std::chrono::seconds(at), slot)) return false;
    slot->evict = [this, name] { evicted.push_back(name); };
    return true;
  }
};

TEST(ConnectionTable, CapsEachSource) {
  Fixture f;
  ConnectionTable::Slot a, b, c;
  EXPECT_TRUE(f.admit("10.0.0.1", 0, a, "a"));
  EXPECT_TRUE(f.admit("10.0.0.1", 1, b, "b"));
  EXPECT_FALSE(f.admit("10.0.0.1", 2, c, "c"));
  EXPECT_EQ(2, f.table.FromSource("10.0.0.1"));
  f.table.Release(a);
  EXPECT_TRUE(f.admit("10.0.0.1", 3, c, "c"));
  EXPECT_TRUE(f.evicted.empty());
}

TEST(ConnectionTable, AtTheTotalIdleGoesFirstThenTheOldestHeadNeverBusy) {
  Fixture f;
  ConnectionTable::Slot a, b, c, d, e, g;
  ASSERT_TRUE(f.admit("1", 0, a, "a"));
  ASSERT_TRUE(f.admit("2", 1, b, "b"));
  ASSERT_TRUE(f.admit("3", 2, c, "c"));
  f.table.Set(a, State::kBusy, f.t0);
  f.table.Set(c, State::kIdle, f.t0 + std::chrono::seconds(5));
  // c idles, b waits for its head since 1 s: the idle one goes first.
  ASSERT_TRUE(f.admit("4", 6, d, "d"));
  EXPECT_EQ(std::vector<std::string>{"c"}, f.evicted);
  EXPECT_EQ(0, f.table.FromSource("3"));
  // Then the head that waited longest (b), never the busy a.
  ASSERT_TRUE(f.admit("5", 7, e, "e"));
  EXPECT_EQ((std::vector<std::string>{"c", "b"}), f.evicted);
  ASSERT_TRUE(f.admit("6", 8, g, "g"));
  EXPECT_EQ((std::vector<std::string>{"c", "b", "d"}), f.evicted);
  f.table.Set(e, State::kBusy, f.t0);
  f.table.Set(g, State::kBusy, f.t0);
  ConnectionTable::Slot h;
  EXPECT_FALSE(f.admit("7", 9, h, "h"));  // all busy: no room
  EXPECT_EQ(3, f.table.Live());
  for (auto s : {b, c, d}) f.table.Release(s);  // evicted sessions end later
  EXPECT_EQ(3, f.table.Live());
}

}  // namespace
}  // namespace tarnwick::web
