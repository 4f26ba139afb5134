#include "main/restore_apply.h"

#include <set>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "config/ddns_task_list.h"
#include "config/password.h"
#include "config/store.h"
#include "core/format.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "fileutils/fileutils.h"
#include "main/startup.h"
#include "rule/relay_rule.h"
#include "rule/rule_list.h"

namespace tarnwick::main {
namespace {

constexpr size_t kKeptCopies = 5;

// One restore at a time: two rebuilding the rule list together would leave
// a mixture of both files' rules.
core::Mutex restoreMutex;

// The record of a text and the rules its entries make, with every problem.
struct CheckedText {
  config::ProgramConfigure conf;
  std::vector<rule::RelayRule> rules;
  std::vector<std::string> problems;
};

CheckedText checkText(const std::string& text) {
  CheckedText out;
  auto parsed = config::ParseProgramConfigure(text);
  if (!parsed.ok()) {
    out.problems.push_back(core::Sprintf("解析配置文件出错:%s", parsed.error()));
    return out;
  }
  out.conf = std::move(*parsed);
  const config::ProgramConfigure& c = out.conf;
  if (c.RelayRuleList) {
    for (size_t i = 0; i < c.RelayRuleList->size(); ++i) {
      const auto& e = (*c.RelayRuleList)[i];
      auto r = rule::CreateRuleByConfigureAndOptions(e.Name, e.Configurestr, e.Options);
      if (!r.ok()) {
        out.problems.push_back(core::Sprintf("RelayRuleList[%d] (%q): %s", i, e.Configurestr, r.error()));
        continue;
      }
      r->From = rule::kFromConfigureFile;
      r->IsEnable = e.Enable;
      out.rules.push_back(std::move(*r));
    }
  }
  config::BaseConfigure effective = c.BaseConfigure;
  config::ApplyBaseFallbacks(effective);
  if (auto st = CheckAdminWebPort(effective.AdminWebListenPort); !st.ok()) {
    out.problems.push_back(core::Sprintf("BaseConfigure.AdminWebListenPort: %s", st.error()));
  }
  if (c.DDNSTaskList) {
    for (size_t i = 0; i < c.DDNSTaskList->size(); ++i) {
      config::DDNSTask copy = (*c.DDNSTaskList)[i];
      if (auto st = config::CheckDDNSTaskAvalid(copy); !st.ok()) {
        out.problems.push_back(core::Sprintf("DDNSTaskList[%d] (%q): %s", i, copy.TaskName, st.error()));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> CheckRestoredConfigure(const std::string& text) {
  return checkText(text).problems;
}

web::ConfigureApplyOutcome ApplyRestoredConfigure(const std::string& text) {
  core::MutexLock serial(restoreMutex);
  web::ConfigureApplyOutcome out;
  const std::string path = config::ConfigurePath();
  if (path.empty()) {
    out.problems.push_back("未指定配置文件路径");
    return out;
  }
  CheckedText checked = checkText(text);
  if (!checked.problems.empty()) {
    out.problems = std::move(checked.problems);
    return out;
  }
  config::ProgramConfigure next = std::move(checked.conf);
  const std::vector<rule::RelayRule>& rules = checked.rules;

  {
    // Clear text is stored hashed, one equal to the stored password keeps
    // the stored hash. Hashing takes milliseconds: done before the lock.
    const config::ProgramConfigure cur = config::GetProgramConfigure();
    auto& pw = next.BaseConfigure.AdminPassword;
    pw = config::PasswordToStore(pw, cur.BaseConfigure.AdminPassword);
    auto& basic = next.WhiteListConfigure.BaseConfigure.BasicPassword;
    basic = config::PasswordToStore(basic, cur.WhiteListConfigure.BaseConfigure.BasicPassword);
  }
  config::GiveDDNSTasksUniqueKeys(next);
  const std::string fileText = config::ProgramConfigureFileText(next);  // as given: no fallbacks
  config::ProgramConfigure installed = next;
  config::ApplyBaseFallbacks(installed.BaseConfigure);  // in memory only, as at start

  std::string keptCopy;
  {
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
    *w = installed;
    base::globalMaxConnections.store(installed.BaseConfigure.GlobalMaxConnections);
    base::globalProxyCountLimit.store(installed.BaseConfigure.ProxyCountLimit);
  }

  // Each rule operation writes the list as it then stands; the last step
  // below puts the restored file back whole.
  std::set<std::string> cmdKeys;
  for (const auto& r : rule::GetRelayRuleList().Rules) {
    if (r.From == rule::kFromCmd) {
      cmdKeys.insert(r.MainConfigure);
      continue;
    }
    if (r.IsEnable) (void)rule::DisableRelayRuleByKey(r.MainConfigure);
    (void)rule::DeleteGlobalRuleByKey(r.MainConfigure);
  }
  std::vector<rule::RelayRule> fresh;
  size_t duplicates = 0;
  for (const auto& r : rules) {
    // A command-line rule holds that key: it stays as it runs.
    if (cmdKeys.contains(r.MainConfigure)) {
      ++duplicates;
    } else {
      fresh.push_back(r);
    }
  }
  (void)rule::AddRuleToGlobalRuleList(false, fresh);
  int64_t started = 0;
  for (const auto& r : fresh) {
    if (r.IsEnable && rule::EnableRelayRuleByKey(r.MainConfigure).ok()) ++started;
  }
  {
    auto w = config::LockConfigureForWrite();
    w->RelayRuleList = installed.RelayRuleList;
    if (auto st = fileutils::ReplaceFileAtomically(path, fileText); !st.ok()) {
      core::Logf("恢复配置后写入配置文件出错:%s", st.error());
    }
  }

  const size_t tasks = installed.DDNSTaskList ? installed.DDNSTaskList->size() : 0;
  out.summary = core::Sprintf("已恢复配置:转发规则%d条(启用%d条),DDNS任务%d条", rules.size(), started, tasks);
  if (duplicates) out.summary += core::Sprintf(";%d条与命令行规则重复未载入", duplicates);
  if (!keptCopy.empty()) out.summary += core::Sprintf(";原配置文件已保存为%s", keptCopy);
  core::Logf("%s", out.summary);
  return out;
}

}  // namespace tarnwick::main
