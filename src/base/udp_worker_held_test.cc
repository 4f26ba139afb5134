// A full target socket: its datagrams wait for room while the loop goes on.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "base/testing/seams.h"
#include "core/format.h"
#include "base/testing/udp_relay.h"

namespace tarnwick::base {
namespace {

using namespace udp_testing;

// Target sockets of port kFullPort are one end of a datagram socket pair
// whose other end nobody reads until the test says: the socket fills up
// after a few datagrams, as a slow link would.
constexpr int kFullPort = 7;
std::atomic<int> fullPeer{-1};
int fullTargetSocket(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.port() != kFullPort) return -1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  fullPeer = sv[1];
  return sv[0];
}

TEST_F(UDPRelay, AFullTargetSocketWaitsForRoomWithoutStallingTheLoop) {
  SetUDPTargetSocketForTest(&fullTargetSocket);
  struct Restore {
    ~Restore() {
      SetUDPTargetSocketForTest(nullptr);
      if (fullPeer >= 0) ::close(fullPeer);
      fullPeer = -1;
    }
  } restore;
  Server echo;
  auto p = start(makeProxy(0, {}, {core::Sprintf("127.0.0.1:%d", kFullPort),
                                   core::Sprintf("127.0.0.1:%d", echo.Port())}));
  Client slow(p->ListeningPort());
  slow.Send("0");
  ASSERT_TRUE(WaitUntil([&] { return fullPeer >= 0; }));
  constexpr int kBurst = 300;
  // Each longer than the one before, so that none travel as one GSO message
  // (which the socket pair would deliver as one datagram).
  for (int i = 1; i < kBurst; ++i) slow.Send(std::to_string(i) + std::string(static_cast<size_t>(i), 'x'));

  // Another client of the same socket is served at once meanwhile.
  Client other(p->ListeningPort());
  for (int i = 0; i < 5; ++i) {
    other.Send("ping");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ("ping", other.Recv(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms) << i;
  }

  // What the full socket did not take waits and arrives in order once there
  // is room; later batches were dropped and counted.
  std::vector<int> got;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end &&
         static_cast<int64_t>(got.size()) + p->DroppedDatagrams() < kBurst) {
    char buf[512];
    const ssize_t n = ::recv(fullPeer, buf, sizeof buf, 0);
    if (n > 0) {
      got.push_back(std::stoi(std::string(buf, static_cast<size_t>(n))));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(kBurst, static_cast<int64_t>(got.size()) + p->DroppedDatagrams());
  EXPECT_GT(p->DroppedDatagrams(), 0);
  EXPECT_GT(got.size(), 10u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(0, got.front());
}

}  // namespace
}  // namespace tarnwick::base
