// Whitelists and blacklists as a configuration file may hold them (any
// texts, duplicates, unreadable times), installed as the running lists: the
// admission check's index must give exactly what a plain scan of the lists
// gives (the first entry of an address decides; an unreadable time is never
// in effect), for every listed address and for near misses of them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/safe_check.h"
#include "config/store.h"
#include "core/local_time.h"
#include "core/testing/seams.h"

namespace config = tarnwick::config;
namespace core = tarnwick::core;

namespace {

// A fixed "now", so an entry cannot lapse between the check and the scan.
constexpr int64_t kNow = 1'700'000'000;
int64_t fixedClock() { return kNow * 1'000'000'000; }

template <class Item>
bool inEffectByScan(const std::optional<std::vector<Item>>& list, std::string_view ip) {
  if (!list) return false;
  for (const Item& e : *list) {
    if (e.IP != ip) continue;
    auto t = core::ParseLocalTimeText(e.EffectiveTime);
    return t.ok() && kNow < *t;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool clockSet = (core::SetClockForTest(&fixedClock), true);
  (void)clockSet;
  auto parsed = config::ParseProgramConfigure(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  {
    auto c = config::LockConfigureForWrite();
    c->WhiteListConfigure.WhiteList = parsed->WhiteListConfigure.WhiteList;
    c->BlackListConfigure.BlackList = parsed->BlackListConfigure.BlackList;
  }
  const auto& white = parsed->WhiteListConfigure.WhiteList;
  const auto& black = parsed->BlackListConfigure.BlackList;

  std::vector<std::string> probes = {"", "127.0.0.1", "::1"};
  auto addProbes = [&](const auto& list) {
    if (!list) return;
    for (const auto& e : *list) {
      probes.push_back(e.IP);
      probes.push_back(e.IP + " ");
      if (!e.IP.empty()) probes.push_back(e.IP.substr(0, e.IP.size() - 1));
    }
  };
  addProbes(white);
  addProbes(black);
  for (const std::string& ip : probes) {
    if (config::SafeCheck(config::kSafeModeWhitelist, ip) != inEffectByScan(white, ip)) abort();
    const bool admitted = !inEffectByScan(black, ip);
    if (config::SafeCheck(config::kSafeModeBlacklist, ip) != admitted) abort();
    if (config::SafeCheck("", ip) != admitted) abort();
    if (config::SafeCheck("Whitelist", ip)) abort();  // any other mode refuses
  }
  return 0;
}
