#include "web/api_backup.h"

#include <map>
#include <utility>

#include "config/store.h"
#include "core/format.h"
#include "core/local_time.h"
#include "core/thread_annotations.h"
#include "web/api_util.h"
#include "web/login.h"

namespace tarnwick::web {
namespace {

core::Mutex applierMutex;
ConfigureApplier configureApplier GUARDED_BY(applierMutex);

ConfigureApplier currentApplier() {
  core::MutexLock lock(applierMutex);
  return configureApplier;
}

// A callback's "Secret" is its request body template, not a credential: it
// is neither blanked nor filled in (the DNS task API treats it alike).
bool secretIsCredential(const config::DNSConfig& dns) { return dns.Name != "callback"; }

void blankSecrets(config::ProgramConfigure& c) {
  c.BaseConfigure.AdminPassword.clear();
  c.WhiteListConfigure.BaseConfigure.BasicPassword.clear();
  if (c.DDNSTaskList) {
    for (auto& t : *c.DDNSTaskList) {
      if (secretIsCredential(t.DNS)) t.DNS.Secret.clear();
    }
  }
}

}  // namespace

void SetConfigureApplier(ConfigureApplier applier) {
  core::MutexLock lock(applierMutex);
  configureApplier = std::move(applier);
}

std::string FileStamp(int64_t unixSeconds) {
  std::string t = core::LocalTimeText(unixSeconds);  // "2027-01-02 19:30:00"
  std::string out;
  for (char ch : t) {
    if (ch == ' ') {
      out.push_back('-');
    } else if (ch != '-' && ch != ':') {
      out.push_back(ch);
    }
  }
  return out;
}

MergedConfigure MergeStoredSecrets(std::string_view text) {
  MergedConfigure out;
  auto parsed = config::ParseProgramConfigure(text);
  if (!parsed.ok()) {
    out.text = std::string(text);
    return out;
  }
  config::ProgramConfigure next = std::move(*parsed);
  const config::ProgramConfigure cur = config::GetProgramConfigure();

  config::BaseConfigure& base = next.BaseConfigure;
  if (base.AdminPassword.empty() && !cur.BaseConfigure.AdminPassword.empty()) {
    if (TrimSpace(base.AdminAccount) == cur.BaseConfigure.AdminAccount) {
      base.AdminPassword = cur.BaseConfigure.AdminPassword;
    } else {
      out.problems.push_back(core::Sprintf(
          "BaseConfigure.AdminPassword: 备份不含管理密码,且账号[%s]与当前账号不同,无法沿用当前密码",
          base.AdminAccount));
    }
  }
  config::WhiteListBaseConfigure& wl = next.WhiteListConfigure.BaseConfigure;
  const config::WhiteListBaseConfigure& curWl = cur.WhiteListConfigure.BaseConfigure;
  if (wl.BasicPassword.empty() && !wl.BasicAccount.empty()) {
    if (wl.BasicAccount == curWl.BasicAccount) {
      wl.BasicPassword = curWl.BasicPassword;
    } else {
      out.problems.push_back(core::Sprintf(
          "WhiteListConfigure.BaseConfigure.BasicPassword: 备份不含白名单认证密码,且账号[%s]与当前账号不同,无法沿用当前密码",
          wl.BasicAccount));
    }
  }
  if (next.DDNSTaskList) {
    std::map<std::string, const config::DDNSTask*> stored;
    if (cur.DDNSTaskList) {
      for (const auto& t : *cur.DDNSTaskList) stored.emplace(t.TaskKey, &t);
    }
    for (size_t i = 0; i < next.DDNSTaskList->size(); ++i) {
      config::DDNSTask& t = (*next.DDNSTaskList)[i];
      if (!t.DNS.Secret.empty() || !secretIsCredential(t.DNS)) continue;
      const auto it = stored.find(t.TaskKey);
      const config::DDNSTask* s = it == stored.end() ? nullptr : it->second;
      // The same account at the same provider only: another provider or ID
      // must never be handed this secret.
      const bool sameAccount = s && !t.TaskKey.empty() && s->DNS.Name == t.DNS.Name &&
                               (s->DNS.ID == t.DNS.ID || t.DNS.Name == "cloudflare");
      if (sameAccount && !s->DNS.Secret.empty()) {
        t.DNS.Secret = s->DNS.Secret;
      } else {
        out.problems.push_back(core::Sprintf(
            "DDNSTaskList[%d] (%q): 备份不含Secret,且没有相同服务商和ID的已存任务可沿用", i, t.TaskName));
      }
    }
  }
  out.text = config::ProgramConfigureFileText(next);
  return out;
}

Reply backup(const Request& req) {
  const bool withSecrets = req.Query("secrets") == "1";
  config::ProgramConfigure c = config::GetProgramConfigure();
  if (!withSecrets) blankSecrets(c);
  const std::string name = core::Sprintf("tarnwick-%s-%s.json", FileStamp(core::NowSeconds()),
                                         withSecrets ? "with-secrets" : "no-secrets");
  return Reply::Raw(200, "application/json; charset=utf-8", config::ProgramConfigureFileText(c))
      .WithHeader("Content-Disposition", core::Sprintf("attachment; filename=\"%s\"", name))
      .WithHeader("X-Backup-Secrets", withSecrets ? "included" : "omitted")
      .WithHeader("Cache-Control", "no-store");
}

Reply restore(const Request& req) {
  const ConfigureApplier applier = currentApplier();
  if (!applier) return Reply::Fail("恢复配置功能不可用");
  if (TrimSpace(req.body).empty()) return Reply::Fail("恢复配置失败,上传的配置文件为空").WithStatus(400);
  // The previous file is kept beside it and the new one must outlive a
  // restart: without a file there is nowhere to restore to.
  if (config::ConfigurePath().empty()) return Reply::Fail("未指定配置文件路径,无法恢复配置");

  MergedConfigure merged = MergeStoredSecrets(req.body);
  // Every problem in one reply: the secrets that cannot be kept and what
  // the check finds.
  std::vector<std::string> problems = std::move(merged.problems);
  for (auto& p : applier.check(merged.text)) problems.push_back(std::move(p));
  if (problems.empty()) {
    const config::BaseConfigure before = config::GetBaseConfigure();
    ConfigureApplyOutcome outcome = applier.apply(merged.text);
    if (outcome.problems.empty()) {
      const config::BaseConfigure after = config::GetBaseConfigure();
      const bool relogin =
          after.AdminAccount != before.AdminAccount || after.AdminPassword != before.AdminPassword;
      std::string msg = outcome.summary;
      if (relogin) {
        EndEveryLogin();  // every session ends
        msg += ";管理账号或密码已改变,请重新登录";
      }
      return Reply::Ok(msg).With("relogin", relogin);
    }
    problems = std::move(outcome.problems);
  }
  boost::json::array list;
  for (const auto& p : problems) list.emplace_back(JsonText(p));
  return Reply::Fail("恢复配置失败,未作任何改变").With("problems", std::move(list));
}

}  // namespace tarnwick::web
