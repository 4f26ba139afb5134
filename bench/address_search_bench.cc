// Searching a whole address page (64 KiB, the most the client reads) for the
// family's expression: a plain page with the address at its end, and pages
// built so that every match fails the whole-address rule, which must stay
// linear in the page size.
#include <benchmark/benchmark.h>

#include <string>

#include "config/public_address.h"

namespace {

std::string page(const std::string& unit, const std::string& tail) {
  std::string s;
  while (s.size() + unit.size() + tail.size() <= 64 * 1024) s += unit;
  return s + tail;
}

void search(benchmark::State& state, const std::string& text, bool ipv6) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::config::FindWholeAddress(text, ipv6));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainPageIPv4(benchmark::State& state) {
  search(state, page("<p>nothing to see here</p>\n", " 198.51.100.20\n"), false);
}
void BM_EveryMatchFailsIPv4(benchmark::State& state) { search(state, page("1.2.3.4.", ""), false); }
void BM_PlainPageIPv6(benchmark::State& state) {
  search(state, page("<p>nothing to see here</p>\n", " 2001:db8::5\n"), true);
}
void BM_EveryMatchFailsIPv6(benchmark::State& state) { search(state, page("a::bead:", ""), true); }

BENCHMARK(BM_PlainPageIPv4);
BENCHMARK(BM_EveryMatchFailsIPv4);
BENCHMARK(BM_PlainPageIPv6);
BENCHMARK(BM_EveryMatchFailsIPv6);

}  // namespace

BENCHMARK_MAIN();
