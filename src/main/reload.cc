#include "main/reload.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ddns_task_list.h"
#include "config/password.h"
#include "config/relay_limits.h"
#include "config/store.h"
#include "core/format.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "fileutils/fileutils.h"
#include "main/config_check.h"
#include "rule/quota.h"
#include "rule/relay_rule.h"
#include "rule/rule_list.h"
#include "web/api_backup.h"
#include "web/login.h"

namespace tarnwick::main {
namespace {

std::atomic<int64_t> runningAdminPort{0};
constexpr size_t kKeptCopies = 5;  // previous files a restore keeps beside the file

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// "label[a b c]" for a non-empty list.
void addList(std::vector<std::string>& parts, const char* label, const std::vector<std::string>& items) {
  if (!items.empty()) parts.push_back(core::Sprintf("%s[%s]", label, join(items, " ")));
}

// What the file changes outside the rules, worked out while the
// configuration lock is held; logged after it is released.
struct SettingsChange {
  std::vector<std::string> base;  // names of changed base settings
  bool passwordChanged = false;
  bool whiteListSettings = false, whiteList = false, blackList = false;
  std::vector<std::string> tasksAdded, tasksChanged, tasksRemoved;
  int64_t newAdminPort = 0;
};

// Installs `next` as the configuration, carrying the run-time state of the
// DNS tasks whose settings did not change. The caller holds the write guard.
SettingsChange installLocked(config::ProgramConfigure& cur, config::ProgramConfigure next) {
  SettingsChange ch;
  const config::BaseConfigure& a = cur.BaseConfigure;
  const config::BaseConfigure& b = next.BaseConfigure;
  if (a.AdminWebListenPort != b.AdminWebListenPort) ch.base.push_back("AdminWebListenPort");
  if (a.ProxyCountLimit != b.ProxyCountLimit) ch.base.push_back("ProxyCountLimit");
  if (a.AdminAccount != b.AdminAccount) ch.base.push_back("AdminAccount");
  if (a.AdminPassword != b.AdminPassword) {
    ch.base.push_back("AdminPassword");
    ch.passwordChanged = true;
  }
  if (a.AllowInternetaccess != b.AllowInternetaccess) ch.base.push_back("AllowInternetaccess");
  if (a.GlobalMaxConnections != b.GlobalMaxConnections) ch.base.push_back("GlobalMaxConnections");
  if (a.TCPKernelFastPath != b.TCPKernelFastPath) ch.base.push_back("TCPKernelFastPath");
  ch.whiteListSettings = cur.WhiteListConfigure.BaseConfigure != next.WhiteListConfigure.BaseConfigure;
  ch.whiteList = cur.WhiteListConfigure.WhiteList != next.WhiteListConfigure.WhiteList;
  ch.blackList = cur.BlackListConfigure.BlackList != next.BlackListConfigure.BlackList;
  ch.newAdminPort = b.AdminWebListenPort;

  std::map<std::string, config::DDNSTask*> before;
  if (cur.DDNSTaskList) {
    for (auto& t : *cur.DDNSTaskList) before.emplace(t.TaskKey, &t);
  }
  if (next.DDNSTaskList) {
    for (auto& t : *next.DDNSTaskList) {
      auto it = before.find(t.TaskKey);
      if (it == before.end()) {
        ch.tasksAdded.push_back(t.TaskName);
        continue;
      }
      // Equal settings (run-time state is no part of a task's value): the
      // address cache and results stay, so a reload forces no update.
      // Changed ones start afresh and are updated at the next pass.
      if (*it->second == t) {
        t.Runtime = std::move(it->second->Runtime);
      } else {
        ch.tasksChanged.push_back(t.TaskName);
      }
      before.erase(it);
    }
  }
  for (const auto& [key, t] : before) ch.tasksRemoved.push_back(t->TaskName);

  config::ApplyRelayLimits(b);  // under the write guard, as the record changes
  cur = std::move(next);
  return ch;
}

std::string changeText(const rule::FileRulesChange& rules, const SettingsChange& s) {
  std::vector<std::string> parts;
  addList(parts, "新增规则", rules.Added);
  addList(parts, "修改规则", rules.Changed);
  addList(parts, "删除规则", rules.Removed);
  addList(parts, "与命令行规则重复未载入", rules.Duplicates);
  addList(parts, "修改设置", s.base);
  if (s.whiteListSettings) parts.push_back("修改白名单设置");
  if (s.whiteList) parts.push_back("白名单已更新");
  if (s.blackList) parts.push_back("黑名单已更新");
  addList(parts, "新增DDNS任务", s.tasksAdded);
  addList(parts, "修改DDNS任务", s.tasksChanged);
  addList(parts, "删除DDNS任务", s.tasksRemoved);
  const int64_t running = runningAdminPort.load();
  if (running != 0 && s.newAdminPort != running) {
    parts.push_back(core::Sprintf("AdminWebListenPort[%d]需要重启才能生效,当前仍监听%d", s.newAdminPort, running));
  }
  if (parts.empty()) parts.push_back("配置无变化");
  return core::Sprintf("%s;未变规则%d条", join(parts, ";"), rules.Unchanged);
}

}  // namespace

void BlockControlSignals() {
  const sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(int64_t adminPort) {
  runningAdminPort.store(adminPort);
  std::thread([] {
    const sigset_t set = controlSignals();
    for (;;) {
      const int s = sigwaitinfo(&set, nullptr);
      if (s < 0) continue;  // EINTR
      if (s == SIGHUP) {
        ReloadConfigure();
      } else {
        ExitInOrder(s);
      }
    }
  }).detach();
}

namespace {

// A checked file made ready to install: its rules built, passwords hashed,
// task keys unique. `asWritten` is the record without the in-memory
// fallbacks, as a restore writes it.
struct Prepared {
  config::ProgramConfigure next;
  config::ProgramConfigure asWritten;
  std::vector<rule::RelayRule> rules;
  std::vector<std::string> problems;
};

Prepared prepare(CheckedConfigure checked) {
  Prepared p;
  if (checked.conf.RelayRuleList) {
    for (const auto& e : *checked.conf.RelayRuleList) {
      auto r = rule::CreateRuleByConfigureAndOptions(e.Name, e.Configurestr, e.Options);
      if (!r.ok()) {  // the check parsed it already; kept for safety
        p.problems.push_back(core::Sprintf("RelayRuleList (%q): %s", e.Configurestr, r.error()));
        return p;
      }
      r->From = rule::kFromConfigureFile;
      r->IsEnable = e.Enable;
      p.rules.push_back(std::move(*r));
    }
  }
  p.next = std::move(checked.conf);
  {
    // Clear text written into the file by hand is kept as a hash; one that
    // matches the stored password keeps the stored hash (no new logins
    // needed). Hashing takes milliseconds: done before any lock.
    const config::ProgramConfigure cur = config::GetProgramConfigure();
    auto& pw = p.next.BaseConfigure.AdminPassword;
    pw = config::PasswordToStore(pw, cur.BaseConfigure.AdminPassword);
    auto& basic = p.next.WhiteListConfigure.BaseConfigure.BasicPassword;
    basic = config::PasswordToStore(basic, cur.WhiteListConfigure.BaseConfigure.BasicPassword);
  }
  config::GiveDDNSTasksUniqueKeys(p.next);
  p.asWritten = p.next;
  config::ApplyBaseFallbacks(p.next.BaseConfigure);  // in memory only, as at start
  return p;
}

// Replaces the file rules and the configuration record, under the rule
// list's lock and then the configuration lock; `underLock` runs last with
// the record installed and the configuration lock still held. Gives the
// line that says what changed.
std::string install(Prepared p, const std::function<void(config::ProgramConfigure&)>& underLock) {
  SettingsChange settings;
  const rule::FileRulesChange ruleChange =
      rule::DefaultRuleList().ReplaceFileRules(std::move(p.rules), [&] {
        auto w = config::LockConfigureForWrite();
        settings = installLocked(*w, std::move(p.next));
        if (underLock) underLock(*w);
      });
  if (settings.passwordChanged) web::EndEveryLogin();  // every login so far ends, as after a change in the API
  return changeText(ruleChange, settings);
}

core::Mutex restoreMutex;  // one restore at a time

}  // namespace

void ReloadConfigure() {
  const std::string path = config::ConfigurePath();
  if (path.empty()) {
    core::LogErrorf("重新载入配置失败:未指定配置文件路径,配置未作改变");
    return;
  }
  CheckedConfigure checked = CheckConfigureFile(path, path);
  if (!checked.ok()) {
    core::LogErrorf("重新载入配置文件%s失败,配置未作改变:%s", path, join(checked.problems, "; "));
    return;
  }
  if (!checked.warnings.empty()) {
    core::LogWarnf("重新载入配置文件%s:%s", path, join(checked.warnings, "; "));
  }
  Prepared p = prepare(std::move(checked));
  if (!p.problems.empty()) {
    core::LogErrorf("重新载入配置文件%s失败,配置未作改变:%s", path, join(p.problems, "; "));
    return;
  }
  core::Logf("重新载入配置文件%s:%s", path, install(std::move(p), {}));
}

// A restore comes through the API, which refuses list entries that the list
// API itself would refuse.
std::vector<std::string> CheckRestoreText(const std::string& text) {
  CheckedConfigure checked = CheckConfigureText(text, "restore");
  for (auto& e : checked.listEntries) checked.problems.push_back(std::move(e));
  return checked.problems;
}

web::ConfigureApplyOutcome RestoreConfigureText(const std::string& text) {
  core::MutexLock serial(restoreMutex);
  web::ConfigureApplyOutcome out;
  const std::string path = config::ConfigurePath();
  if (path.empty()) {
    out.problems.push_back("未指定配置文件路径");
    return out;
  }
  CheckedConfigure checked = CheckConfigureText(text, "restore");
  for (const auto& e : checked.listEntries) checked.problems.push_back(e);
  if (!checked.ok()) {
    out.problems = std::move(checked.problems);
    return out;
  }
  const std::vector<std::string> warnings = std::move(checked.warnings);
  Prepared p = prepare(std::move(checked));
  if (!p.problems.empty()) {
    out.problems = std::move(p.problems);
    return out;
  }
  // The previous file is kept and the new one written before anything
  // changes, so a failure of either changes nothing.
  const std::string fileText = config::ProgramConfigureFileText(p.asWritten);
  std::string keptCopy;
  {
    // Every write of the file happens under the configuration lock.
    auto w = config::LockConfigureForWrite();
    auto kept = fileutils::KeepPreviousCopy(path, web::FileStamp(core::NowSeconds()), kKeptCopies);
    if (!kept.ok()) {
      out.problems.push_back(core::Sprintf("保留原配置文件出错:%s", kept.error()));
      return out;
    }
    keptCopy = std::move(*kept);
    if (auto st = fileutils::ReplaceFileAtomically(path, fileText); !st.ok()) {
      out.problems.push_back(core::Sprintf("写入配置文件出错:%s", st.error()));
      return out;
    }
  }
  std::string saveNote;
  out.summary = "已恢复配置:" + install(std::move(p), [&](config::ProgramConfigure&) {
    // An admin change that saved between the write above and this install
    // wrote the old record; the restored text goes back in its place.
    if (auto st = fileutils::ReplaceFileAtomically(path, fileText); !st.ok()) {
      saveNote = core::Sprintf(";写入配置文件出错:%s", st.error());
    }
  });
  out.summary += core::Sprintf(";原配置文件已保存为%s", keptCopy) + saveNote;
  if (!warnings.empty()) out.summary += ";警告:" + join(warnings, "; ");
  core::Logf("%s (%s)", out.summary, path);
  return out;
}

void ExitInOrder(int signal) {
  // Before the list's lock: the last count visits the rules.
  rule::SaveQuotaStateNow();
  rule::DefaultRuleList().HoldWhile([signal] {
    auto w = config::LockConfigureForWrite();
    core::Logf("收到信号[%s],程序退出", signal == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(nullptr);
    std::_Exit(0);
  });
  std::_Exit(0);  // not reached: the function above ends the process
}

}  // namespace tarnwick::main
