#include "web/api_system.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/globals.h"
#include "config/relay_limits.h"
#include "config/store.h"
#include "core/format.h"
#include "core/jsonrec.h"
#include "core/thread_annotations.h"
#include "core/web_logs.h"
#include "web/api_restart.h"
#include "web/api_stats.h"
#include "web/api_util.h"
#include "web/login.h"
#include "web/status_sampler.h"

namespace tarnwick::web {
namespace {

namespace jr = core::jsonrec;

core::Mutex versionMutex;
std::string versionText GUARDED_BY(versionMutex) = "0.0.0";
std::string commitText GUARDED_BY(versionMutex) = "none";

struct webLogItem {
  std::string log;
  std::string timestamp;  // decimal text: beyond what a JavaScript number holds
  // "warning" or "error"; a plain line has no "level" and keeps the shape
  // readers of the log knew before.
  std::string level;
};

constexpr auto JsonFields(const webLogItem*) {
  using R = webLogItem;
  return std::tuple{jr::Field{"log", &R::log}, jr::Field{"timestamp", &R::timestamp},
                    jr::Field{"level", &R::level, jr::kOmitEmpty}};
}

std::string levelText(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::kWarning: return "warning";
    case core::LogLevel::kError: return "error";
    case core::LogLevel::kInfo: break;
  }
  return "";
}

struct statusRecord {
  std::string totleMem;
  std::string usedMem;
  std::string unusedMem;
  std::string currentProcessUsedCPU;
  std::string goroutine;
  std::string processUsedMem;
  std::string currentConnections;
  std::string maxConnections;
  std::string usedCPU;
};

constexpr auto JsonFields(const statusRecord*) {
  using R = statusRecord;
  return std::tuple{
      jr::Field{"totleMem", &R::totleMem},
      jr::Field{"usedMem", &R::usedMem},
      jr::Field{"unusedMem", &R::unusedMem},
      jr::Field{"currentProcessUsedCPU", &R::currentProcessUsedCPU},
      jr::Field{"goroutine", &R::goroutine},
      jr::Field{"processUsedMem", &R::processUsedMem},
      jr::Field{"currentConnections", &R::currentConnections},
      jr::Field{"maxConnections", &R::maxConnections},
      jr::Field{"usedCPU", &R::usedCPU},
  };
}

// The origins as they are kept: blanks at either end and trailing slashes
// dropped (a browser's Origin has neither), empty entries and repeats left
// out; nothing left is no list at all.
std::optional<std::vector<std::string>> allowedOriginsOf(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& entry : in) {
    std::string o = TrimSpace(entry);
    while (!o.empty() && o.back() == '/') o.pop_back();
    if (!o.empty() && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

void SetVersion(std::string text) {
  core::MutexLock lock(versionMutex);
  versionText = std::move(text);
}

void SetBuildCommit(std::string text) {
  core::MutexLock lock(versionMutex);
  commitText = std::move(text);
}

std::string BuildCommit() {
  core::MutexLock lock(versionMutex);
  return commitText;
}

std::string Version() {
  core::MutexLock lock(versionMutex);
  return versionText;
}

Reply Logs(const Request& req) {
  const int64_t pre = ParseDecimalInt64(req.Query("pre")).value_or(0);
  const std::vector<core::WebLog> entries = core::WebLogsSince(pre);
  boost::json::value logs = nullptr;
  if (!entries.empty()) {
    std::vector<webLogItem> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back({e.Log, std::to_string(e.Timestamp), levelText(e.Level)});
    logs = jr::ToValue(items);
  }
  return Reply::Ret(0).With("logs", std::move(logs)).With("starttime", JsonText(core::StartTimeText()));
}

// Answers from the background sampler when it runs; without one (handler
// tests, or before its first sample) it measures the host CPU itself, which
// takes a second. Beside the texts, "values" carries the same figures as
// numbers (bytes, percent, counts) for charts.
Reply status(const Request&) {
  StatusSample m;
  if (auto sample = LatestStatusSample()) {
    m = *sample;
  } else {
    m.memory = GetHostMemory().value_or(HostMemory{});
    m.processCPU = GetCurrentProcessCPUPrecent();
    m.tasks = GetLiveTaskCount();
    m.processMemory = GetCurrentProcessMem();
    m.hostCPU = GetCpuPercent().value_or(0.0);
  }
  const int64_t current = base::globalCurrentConnections.load();
  const int64_t max = base::globalMaxConnections.load();
  statusRecord s;
  s.totleMem = formatFileSize(m.memory.total);
  s.usedMem = formatFileSize(m.memory.used);
  s.unusedMem = formatFileSize(m.memory.free);
  s.currentProcessUsedCPU = core::Sprintf("%.2f%%", m.processCPU);
  s.goroutine = core::Sprintf("%d", m.tasks);
  s.processUsedMem = formatFileSize(m.processMemory);
  s.currentConnections = core::Sprintf("%d", current);
  s.maxConnections = core::Sprintf("%d", max);
  s.usedCPU = core::Sprintf("%.2f%%", m.hostCPU);
  boost::json::object data = jr::ToValue(s).as_object();
  data["values"] = boost::json::object{
      {"totleMem", m.memory.total},
      {"usedMem", m.memory.used},
      {"unusedMem", m.memory.free},
      {"currentProcessUsedCPU", m.processCPU},
      {"goroutine", m.tasks},
      {"processUsedMem", m.processMemory},
      {"currentConnections", current},
      {"maxConnections", max},
      {"usedCPU", m.hostCPU},
  };
  return Reply::Ret(0).With("data", std::move(data));
}

Reply test(const Request&) { return Reply::Ret(0); }

Reply baseconfigure(const Request&) {
  config::BaseConfigure c = config::GetBaseConfigure();
  c.AdminPassword.clear();  // the stored password never leaves the process
  return Reply::Ret(0).With("baseconfigure", jr::ToValue(c));  // no origins list: no key
}

Reply alterBaseConfigure(const Request& req) {
  config::BaseConfigure in;
  if (auto bad = ParseBody(req, in, [](const core::Error&) { return Reply::Fail("请求解析出错"); })) {
    return *bad;
  }
  const config::BaseConfigure before = config::GetBaseConfigure();
  in.AdminAccount = TrimSpace(in.AdminAccount);
  // An empty password field keeps the stored one (queries never send it);
  // the store keeps a stored hash handed back to it as it is.
  if (in.AdminPassword.empty()) in.AdminPassword = before.AdminPassword;
  // Callers that do not know the origins list (it came later) keep it.
  if (!in.AdminWebAllowedOrigins) {
    in.AdminWebAllowedOrigins = before.AdminWebAllowedOrigins;
  } else {
    in.AdminWebAllowedOrigins = allowedOriginsOf(*in.AdminWebAllowedOrigins);
  }
  if (!in.TCPKernelFastPath) in.TCPKernelFastPath = before.TCPKernelFastPath;  // likewise
  if (in.AdminAccount.empty() || in.AdminPassword.empty()) {
    return Reply::Fail("账号或密码不能为空");
  }
  if (in.AdminWebListenPort != before.AdminWebListenPort &&
      !config::CheckTCPPortAvalid(in.AdminWebListenPort)) {
    return Reply::Fail(
        core::Sprintf("新的后端管理监听端口[%d]已被占用,修改设置失败", in.AdminWebListenPort));
  }
  const core::Status saved = config::SetBaseConfigure(in);
  config::ApplyStoredRelayLimits();  // also when the save failed: the change holds in memory
  const config::BaseConfigure after = config::GetBaseConfigure();
  if (after.AdminPassword != before.AdminPassword || after.AdminAccount != before.AdminAccount) {
    EndEveryLogin();  // every session ends
  }
  if (!saved.ok()) return Reply::Ret(2, "保存配置过程发生错误,请检测相关启动配置");
  return Reply::Ret(0);
}

Reply queryVersion(const Request&) { return Reply::Ret(0).With("version", JsonText(Version())); }

Reply rebootProgram(const Request&) {
  RestartProgramOnce();  // later requests while the process ends start nothing
  return Reply::Ok("");
}

}  // namespace tarnwick::web
