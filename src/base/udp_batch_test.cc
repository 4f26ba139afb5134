#include "base/udp_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

struct Datagram {
  int owner;
  size_t len;
};

struct GroupCase {
  const char* name;
  std::vector<Datagram> in;
  bool gso;
  // Per message: its datagram count and GSO segment size (0: single).
  std::vector<std::pair<int, int>> out;
};

std::vector<std::pair<int, int>> shape(UDPSendList& l) {
  std::vector<std::pair<int, int>> s;
  for (int i = 0; i < l.size(); ++i) {
    s.emplace_back(static_cast<int>(l.at(i)->msg_hdr.msg_iovlen), l.segment(i));
  }
  return s;
}

TEST(UDPSendList, GroupsRunsOfOneOwnerAndLength) {
  const std::vector<Datagram> maxRun(kMaxGSOSegments + 1, Datagram{1, 100});
  const std::vector<Datagram> bigRun(3, Datagram{1, 30000});
  const GroupCase cases[] = {
      {"one datagram", {{1, 100}}, true, {{1, 0}}},
      {"a run of one length", {{1, 100}, {1, 100}, {1, 100}}, true, {{3, 100}}},
      {"a shorter last datagram ends the group",
       {{1, 100}, {1, 100}, {1, 40}, {1, 100}},
       true,
       {{3, 100}, {1, 0}}},
      {"a longer datagram starts anew", {{1, 100}, {1, 200}}, true, {{1, 0}, {1, 0}}},
      {"another owner starts anew", {{1, 100}, {2, 100}, {1, 100}}, true, {{1, 0}, {1, 0}, {1, 0}}},
      {"without GSO each datagram alone", {{1, 100}, {1, 100}}, false, {{1, 0}, {1, 0}}},
      {"empty datagrams never group", {{1, 0}, {1, 0}}, true, {{1, 0}, {1, 0}}},
      {"segments per message are capped", maxRun, true, {{kMaxGSOSegments, 100}, {1, 0}}},
      {"bytes per message are capped", bigRun, true, {{2, 30000}, {1, 0}}},
  };
  std::vector<uint8_t> data(70 * 30000);
  for (const auto& c : cases) {
    UDPSendList l;
    l.init(static_cast<int>(c.in.size()));
    int64_t total = 0;
    for (const auto& d : c.in) {
      l.add(reinterpret_cast<const void*>(static_cast<uintptr_t>(d.owner)), nullptr, 0, data.data(),
            d.len, c.gso);
      total += static_cast<int64_t>(d.len);
    }
    EXPECT_EQ(c.out, shape(l)) << c.name;
    int64_t bytes = 0;
    for (int i = 0; i < l.size(); ++i) bytes += l.bytes(i);
    EXPECT_EQ(total, bytes) << c.name;
    l.clear();
    EXPECT_TRUE(l.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::base
