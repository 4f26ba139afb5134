// What a TCP proxy's listening group pays: short connections (connect, 16
// bytes each way, close) through one proxy whose group has 1, 2, 4 or 8
// sockets, in alternating rounds; prints connections per second and the
// process's CPU time per connection (clients and target run in the same
// process and cost the same for every size, so differences are the
// relay's). Run by hand: build/bench/listen_group_bench [seconds] [rounds].
#include <memory>
#include <string>
#include <vector>

#include "base/listen_group.h"
#include "base/proxy.h"
#include "base/tcp_proxy.h"
#include "base/testing/seams.h"
#include "harness.h"

using namespace tarnwick;
using namespace tarnwick::bench;

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv, 3);
  StartEngine();
  Target target;
  const int sizes[] = {1, 2, 4, 8};
  Tally tally(4);
  Rounds(args.rounds, 4, [&](int idx) {
    base::SetListenGroupSizeForTest(sizes[idx]);
    base::RelayRuleOptions o;
    o.SingleProxyMaxConnections = 1 << 20;
    auto made = base::CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, target.port, o);
    auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
    tally.Measure(idx, p, args.seconds,
                  [&](int port) { return Load(port, args.clients, args.seconds, "0123456789abcdef"); });
  });
  std::vector<std::string> names;
  for (int s : sizes) names.push_back(std::to_string(s));
  PrintTable(args, "group", 6, names, tally);
  std::fflush(stdout);
  std::_Exit(0);
}
