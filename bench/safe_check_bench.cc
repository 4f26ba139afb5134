// Cost of one admission check with 1,000 entries on each list: a listed and
// an unlisted host in whitelist and blacklist mode, from one and from several
// threads at once (the relay calls it for every connection and datagram).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/safe_check.h"
#include "config/safe_list.h"
#include "config/store.h"
#include "core/log.h"

namespace {

using namespace tarnwick;

constexpr int kEntries = 1000;

std::string hostNumber(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

void fillLists() {
  static const bool done = [] {
    core::SetLogToStdout(false);
    config::LoadDefault(-1, 16601, -1);  // no file: saves fail fast and change nothing
    for (int i = 0; i < kEntries; ++i) {
      (void)config::WhiteListAdd(hostNumber(i), 24);
      (void)config::BlackListAdd(hostNumber(i), 24);
    }
    return true;
  }();
  (void)done;
}

void checkLoop(benchmark::State& state, std::string_view mode, const std::string& host) {
  fillLists();
  for (auto _ : state) benchmark::DoNotOptimize(config::SafeCheck(mode, host));
}

void BM_WhitelistListed(benchmark::State& s) { checkLoop(s, "whitelist", hostNumber(kEntries / 2)); }
void BM_WhitelistUnlisted(benchmark::State& s) { checkLoop(s, "whitelist", "192.168.9.9"); }
void BM_BlacklistListed(benchmark::State& s) { checkLoop(s, "blacklist", hostNumber(kEntries / 2)); }
void BM_BlacklistUnlisted(benchmark::State& s) { checkLoop(s, "", "2001:db8::1"); }

BENCHMARK(BM_WhitelistListed)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_WhitelistUnlisted)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_BlacklistListed)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_BlacklistUnlisted);

// The first check after a change rebuilds the snapshot: its price is paid once
// per change, not per check.
void BM_CheckAfterChange(benchmark::State& state) {
  fillLists();
  const std::string host = hostNumber(7);
  for (auto _ : state) {
    state.PauseTiming();
    (void)config::WhiteListAdd(host, 24);
    state.ResumeTiming();
    benchmark::DoNotOptimize(config::SafeCheck("whitelist", host));
  }
}
BENCHMARK(BM_CheckAfterChange);

}  // namespace

BENCHMARK_MAIN();
