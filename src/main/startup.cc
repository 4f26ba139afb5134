#include "main/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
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
    core::LogErrorf("config.GetRelayRulesFromCMD err:%s", rules.error());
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
      core::LogErrorf("skipped rule %s: %s", e.Configurestr, r.error());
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

void EnableRulesAtStart() {
  try {
    rule::EnableAllRelayRule();
  } catch (const std::exception& e) {
    core::LogErrorf("启动转发规则出错:%s,规则保持停止,可在管理页面重新启用", e.what());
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
  core::LogErrorf("%s error:%s", "ListenAndServe", why);
  std::this_thread::sleep_for(wait);
  std::fflush(nullptr);
  std::_Exit(1);
}

core::Status CheckAdminWebPort(int64_t port) {
  if (port < 1 || port > 65535) return core::Errorf("后端管理监听端口[%d]超出范围", port);
  return core::Ok();
}

namespace {

// The admin server's retries under -adminretry. A supervisor restart would
// cut every relayed connection each time the wait ran out while another
// program holds the port; here only the admin page is missing meanwhile.
struct adminRetry {
  std::string address;
  std::chrono::milliseconds wait = kAdminRetryFirst;
  int failures = 0;  // touched only by the admin thread of the moment
};

void startWithRetry(std::shared_ptr<adminRetry> r) {
  web::StartAdminWeb(
      r->address,
      [r](const core::Error& why) {
        if (r->failures++ == 0) {
          core::LogErrorf("%s error:%s", "ListenAndServe", why);
          core::LogErrorf("管理端口%s无法监听,转发照常进行;将每隔%d至%d秒重试,直到端口空出",
                          r->address, static_cast<int>(kAdminRetryFirst.count() / 1000),
                          static_cast<int>(kAdminRetryLongest.count() / 1000));
        }
        // Each retry runs on a thread of its own; this one ends here.
        std::this_thread::sleep_for(r->wait);
        r->wait = std::min(r->wait * 2, kAdminRetryLongest);
        try {
          startWithRetry(r);
        } catch (const std::system_error&) {  // no thread: the next turn may have one
          EndAfterAdminWebFailure(core::Error("no thread for the admin server"), std::chrono::seconds(60));
        }
      },
      [r] {
        if (r->failures > 0) core::Logf("AdminWeb listen on %s (第%d次重试后)", r->address, r->failures);
        r->failures = 0;
        r->wait = kAdminRetryFirst;
      });
}

}  // namespace

core::Status RunAdminWeb(int64_t port, bool retry) {
  if (auto st = CheckAdminWebPort(port); !st.ok()) return st;
  const std::string address = core::Sprintf(":%d", port);
  try {
    if (retry) {
      startWithRetry(std::make_shared<adminRetry>(adminRetry{address}));
      core::Logf("AdminWeb listen on %s", address);
      return core::Ok();
    }
    web::StartAdminWeb(address, [](const core::Error& why) { EndAfterAdminWebFailure(why, std::chrono::seconds(60)); });
  } catch (const std::system_error& e) {  // no thread could be made
    return core::Error(e.code().value(), core::Sprintf("listen tcp %s: %s", address, e.what()));
  }
  core::Logf("AdminWeb listen on %s", address);
  return core::Ok();
}

}  // namespace tarnwick::main
