#include "main/app.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/engine.h"
#include "base/globals.h"
#include "config/relay_limits.h"
#include "base/sockmap.h"
#include "config/safe_check.h"
#include "config/store.h"
#include "core/log.h"
#include "core/web_logs.h"
#include "ddns/update_loop.h"
#include "main/build_info.h"
#include "main/config_check.h"
#include "main/first_login.h"
#include "main/options.h"
#include "main/reload.h"
#include "main/startup.h"
#include "rule/quota.h"
#include "rule/rule_list.h"
#include "web/api_backup.h"
#include "web/api_restart.h"
#include "web/api_system.h"

namespace tarnwick::main {

int Run(int argc, char** argv) {
  core::SetupLogPipeline();
  // A relayed peer that goes away must cost an EPIPE on that socket, never the
  // process. SIGHUP, SIGTERM and SIGINT are taken by the signal thread.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "tarnwick";
  const ParseResult parsed = ParseOptions(args);
  if (parsed.outcome == ParseOutcome::kHelp) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kUsageError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), UsageText(program).c_str());
    return 2;
  }
  const Options& opt = parsed.options;
  if (opt.version) {
    std::printf("tarnwick %s (commit %s, built %s)\n", kVersion, kCommit, kBuildDate);
    return 0;
  }
  if (opt.restartexit < 0 || opt.restartexit > 255) {
    std::fprintf(stderr, "invalid value \"%lld\" for flag -restartexit: exit status 0-255\n%s",
                 static_cast<long long>(opt.restartexit), UsageText(program).c_str());
    return 2;
  }
  if (opt.t) return RunConfigureTest(opt);
  if (!opt.initadmin.empty()) return InitAdmin(opt);
  BlockControlSignals();  // before the first thread, so that every thread inherits it
  base::RaiseFileLimit();

  // Library code reports; start-up decides which failures end the process.
  std::string confPath = opt.c;
  if (!confPath.empty()) {
    auto resolved = config::ResolveConfigurePath(confPath);
    if (!resolved.ok()) {  // the working directory is gone: no path can be named
      core::LogErrorf("%s", resolved.error());
      return 1;
    }
    confPath = std::move(*resolved);
  }
  bool saveDefaults = false;
  if (auto r = config::Read(confPath); !r.ok()) {
    if (confPath.empty() || r.error().Code() == ENOENT) {
      core::Logf("%s", r.error());
    } else {
      core::LogErrorf("%s", r.error());
    }
    // Defaults only in place of a file that is not there. One that exists
    // but cannot be read (another owner, a folder, an I/O error) or parsed
    // holds rules, the login and DNS tasks that defaults would write over.
    if (!confPath.empty() && r.error().Code() != ENOENT) return 1;
    core::Logf("载入默认配置以及命令行设定的参数");
    config::LoadDefault(opt.pcl, static_cast<int32_t>(opt.p), opt.gpmc);
    saveDefaults = !opt.c.empty();
  }
  const config::BaseConfigure base = config::GetBaseConfigure();
  // Checked before the defaults are saved: a start that fails writes nothing.
  if (auto st = CheckAdminWebPort(base.AdminWebListenPort); !st.ok()) {
    // Waiting as after a failed listen would only delay the same answer:
    // this port cannot work until the file is changed.
    core::LogErrorf("%s", st.error());
    return 1;
  }
  if (saveDefaults) {
    if (auto s = config::Save(); !s.ok()) core::LogErrorf("保存配置到%s出错:%s", opt.c, s.error());
  }

  base::SetSafeCheckFunc(&config::SafeCheck);
  config::ApplyRelayLimits(base);  // before any other thread; decides (and logs) how TCP relays
  if (!base::tcpKernelFastPath.load()) {
    core::Logf("TCP relay: splice in the relay loops (kernel fast path turned off)");
  }

  web::SetVersion(kVersion);
  web::SetBuildCommit(kCommit);
  web::SetProgramArguments(argc, argv);
  web::SetRestartExitStatus(static_cast<int>(opt.restartexit));
  // The restore: checked as -t checks a file, applied as a reload (reload.h).
  web::SetConfigureApplier(RestoreApplier());
  core::Logf("RunMode:%s\n", kRunMode);
  core::Logf("version:%s\tcommit %s, built at %s\n", kVersion, kCommit, kBuildDate);
  if (auto st = RunAdminWeb(base.AdminWebListenPort, opt.adminretry); !st.ok()) {
    core::Logf("%s", st.error());
    return 1;
  }

  if (!opt.rules.empty()) LoadRuleListFromCMD(opt);
  LoadRuleFromConfigFile();
  EnableRulesAtStart();
  rule::StartQuotaKeeper(config::ConfigurePath());
  ReleaseStartupHeap();
  StartSignalThread(base.AdminWebListenPort);

  // The main thread belongs to the DNS update loop from here on.
  ddns::RunTimer(std::chrono::seconds(1), std::chrono::seconds(30));
}

}  // namespace tarnwick::main
