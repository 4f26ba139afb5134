// The real binary with rules from a configuration file of its own, confined
// to two processors (the smallest boxes it runs on, and the CI machine), for
// the relay's hostile-client and load tests.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin_http.h"
#include "daemon_process.h"
#include "loopback.h"
#include "proc_stats.h"

namespace tarnwick::testing {

class RelayDaemon {
 public:
  // Each rule is a rule string; every rule is enabled with room for
  // `maxConnections` concurrent connections per proxy. `fileLimit`, when
  // set, is the daemon's open-files limit (soft and hard) from its start.
  explicit RelayDaemon(const std::vector<std::string>& rules, int64_t maxConnections = 20000,
                       rlim_t fileLimit = 0) {
    char tmpl[] = "/tmp/tarnwick-relayload-XXXXXX";
    dir_ = mkdtemp(tmpl);
    admin_ = FreePort();
    std::ofstream conf(dir_ / "conf.json");
    conf << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << admin_
         << ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"pw\", \"GlobalMaxConnections\": "
         << 2 * maxConnections << "}, \"RelayRuleList\": [";
    for (size_t i = 0; i < rules.size(); ++i) {
      conf << (i ? "," : "") << "{\"Name\": \"r" << i << "\", \"Configurestr\": \"" << rules[i]
           << "\", \"Enable\": true, \"Options\": {\"SingleProxyMaxConnections\": "
           << maxConnections << "}}";
    }
    conf << "]}";
    conf.close();
    cpu_set_t mine, two;
    CPU_ZERO(&two);
    sched_getaffinity(0, sizeof mine, &mine);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &two);
        ++taken;
      }
    }
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-c", (dir_ / "conf.json").string()}, "",
        [two, fileLimit] {
          sched_setaffinity(0, sizeof two, &two);
          if (fileLimit > 0) {
            rlimit lim{fileLimit, fileLimit};
            setrlimit(RLIMIT_NOFILE, &lim);
          }
        });
    started_ = daemon_->WaitFor("AdminWeb listen on");
    if (started_) token_ = Login(admin_, "admin", "pw");
  }
  ~RelayDaemon() {
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Started() const { return started_ && !token_.empty(); }
  pid_t Pid() const { return daemon_->pid(); }
  ProcStats Stats() const { return ReadProcStats(daemon_->pid()); }
  int AdminPort() const { return admin_; }
  const std::string& Token() const { return token_; }
  DaemonProcess& Process() { return *daemon_; }
  int64_t Connections() const { return ListedConnections(admin_, token_); }
  // Switches rule `name` ("r0", ...) through the admin API; its "ret".
  int64_t Switch(const std::string& key, bool on) {
    auto r = JsonObject(Http(admin_, "GET",
                             "/api/rule/enable?enable=" + std::string(on ? "true" : "false") +
                                 "&key=" + key,
                             "", token_));
    return r.contains("ret") ? r["ret"].as_int64() : -100;
  }
  // The daemon's soft open-files limit as it stands.
  long FileLimit() const {
    rlimit lim{};
    return prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : -1;
  }
  // Caps the running daemon's descriptors (soft and hard) at `n`.
  bool LimitDescriptors(rlim_t n) {
    rlimit lim{n, n};
    return prlimit(daemon_->pid(), RLIMIT_NOFILE, &lim, nullptr) == 0;
  }

 private:
  std::filesystem::path dir_;
  int admin_ = 0;
  bool started_ = false;
  std::string token_;
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace tarnwick::testing
