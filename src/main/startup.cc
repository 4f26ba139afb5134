#include "main/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <thread>

#include "config/store.h"
#include "core/format.h"
#include "core/log.h"
#include "rule/relay_rule.h"
#include "rule/rule_list.h"
#include "web/admin_web.h"

namespace tarnwick::main {

void LoadRuleListFromCMD(const Options& o) {
  base::RelayRuleOptions options;
  options.UDPPackageSize = static_cast<int>(o.ups);
  options.SingleProxyMaxConnections = o.smc;
  options.UDPProxyPerformanceMode = o.upm;
  options.UDPShortMode = o.udpshort;
  auto rules = rule::GetRelayRulesFromCMD(o.rules, options);
  if (!rules.ok()) {
    core::Logf("config.GetRelayRulesFromCMD err:%s", rules.error());
    return;
  }
  if (auto r = rule::AddRuleToGlobalRuleList(false, *rules); !r.Duplicates.empty()) {
    core::Logf("%s\n", r.Duplicates);
  }
}

void LoadRuleFromConfigFile() {
  const auto entries = config::GetProgramConfigure().RelayRuleList;
  if (!entries) return;
  for (const auto& e : *entries) {
    auto r = rule::CreateRuleByConfigureAndOptions(e.Name, e.Configurestr, e.Options);
    if (!r.ok()) {
      // Said once here, and kept in the file: the next rule change would
      // otherwise drop an entry the user may only have mistyped.
      core::Logf("skipped rule %s: %s", e.Configurestr, r.error());
      rule::KeepRefusedRuleEntry(e);
      continue;
    }
    r->From = rule::kFromConfigureFile;
    r->IsEnable = e.Enable;
    if (auto a = rule::AddRuleToGlobalRuleList(false, {*r}); !a.Duplicates.empty()) {
      core::Logf("%s\n", a.Duplicates);
    }
  }
}

void ReleaseStartupHeap() {
#ifdef __GLIBC__
  // Reading a long file leaves the parsed JSON tree and each rule's
  // temporaries as free heap between the records that stay; handing those
  // pages back keeps a router's resident memory to what the rules hold.
  malloc_trim(0);
  // A large reply (the listing of many rules) is built in one growing
  // buffer. Left to itself glibc raises its mmap threshold to the size of
  // the largest block freed, and every later reply of that size stays in
  // the heap after it was sent; a fixed threshold gives such blocks back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void EndAfterAdminWebFailure(const core::Error& why, std::chrono::milliseconds wait) {
  core::Logf("%s error:%s", "ListenAndServe", why);
  std::this_thread::sleep_for(wait);
  std::fflush(nullptr);
  std::_Exit(1);
}

core::Status RunAdminWeb(int64_t port) {
  if (port < 1 || port > 65535) return core::Errorf("后端管理监听端口[%d]超出范围", port);
  const std::string address = core::Sprintf(":%d", port);
  web::StartAdminWeb(address, [](const core::Error& why) { EndAfterAdminWebFailure(why, std::chrono::seconds(60)); });
  core::Logf("AdminWeb listen on %s", address);
  return core::Ok();
}

}  // namespace tarnwick::main
