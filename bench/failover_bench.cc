// What balance targets' health costs a TCP proxy: short connections
// (connect, 16 bytes each way, close) through one proxy with a single
// target, two live balance targets (passive failover, always on for a
// balance list), the same with active checks every second, and two targets
// of which one is dead, in alternating rounds; prints connections per
// second and the process's CPU time per connection (clients and targets run
// in the same process and cost the same in every case, so differences are
// the relay's). Then the selection alone per client: the round-robin step
// without and with the health look-up. Run by hand:
// build/bench/failover_bench [seconds] [rounds] [clients].
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/proxy.h"
#include "base/target_health.h"
#include "base/tcp_proxy.h"
#include "harness.h"

using namespace tarnwick;
using namespace tarnwick::bench;

namespace {

struct Case {
  const char* name;
  bool balance;
  bool checks;
  bool oneDead;
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv, 5);
  StartEngine();
  Target a, b;
  const int dead = FreePort();
  const auto entry = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const Case cases[] = {{"single target", false, false, false},
                        {"balance, 2 live", true, false, false},
                        {"balance, 2 live, checks 1 s", true, true, false},
                        {"balance, 1 live 1 dead", true, false, true}};
  constexpr int kCases = 4;
  Tally tally(kCases);
  Rounds(args.rounds, kCases, [&](int idx) {
    const Case& c = cases[idx];
    base::RelayRuleOptions o;
    o.SingleProxyMaxConnections = 1 << 20;
    if (c.checks) o.HealthCheckInterval = 1;
    std::shared_ptr<const std::vector<std::string>> list;
    if (c.balance) {
      list = std::make_shared<const std::vector<std::string>>(
          std::vector<std::string>{entry(c.oneDead ? dead : a.port), entry(b.port)});
    }
    auto made = base::CreateProxy("tcp4", "127.0.0.1", list ? "" : "127.0.0.1", list, 0,
                                  list ? 0 : a.port, o);
    auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
    tally.Measure(idx, p, args.seconds,
                  [&](int port) { return Load(port, args.clients, args.seconds, "0123456789abcdef"); });
  });
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  PrintTable(args, "case", 30, names, tally);

  // The selection alone, one thread: what connectTarget does per client.
  auto made = base::CreateProxy("tcp4", "127.0.0.1", "",
                                std::make_shared<const std::vector<std::string>>(
                                    std::vector<std::string>{entry(a.port), entry(b.port)}),
                                0, 0, {});
  auto p = std::dynamic_pointer_cast<base::TCPProxy>(*made);
  constexpr int64_t kCalls = 20'000'000;
  volatile size_t sink = 0;
  const double plain = NanosPer(kCalls, [&] { sink = sink + p->NextTargetIndex(); });
  const double health = NanosPer(kCalls, [&] {
    const auto i = p->Health()->Pick(p->NextTargetIndex());
    p->Health()->DialOk(*i);
    sink = sink + *i;
  });
  p->Health()->DialFailed(0, "bench");
  const double skip = NanosPer(kCalls, [&] { sink = sink + *p->Health()->Pick(p->NextTargetIndex()); });
  std::printf("selection per client: round robin %.1f ns, with health (all up) %.1f ns, "
              "one of two down %.1f ns\n", plain, health, skip);
  std::fflush(stdout);
  std::_Exit(0);
}
