#include "web/api_ddns.h"

#include <chrono>
#include <string>
#include <vector>

#include "config/ddns_run_request.h"
#include "config/ddns_task_list.h"
#include "config/webhook.h"
#include "core/format.h"
#include "core/jsonrec.h"
#include "util/http_client.h"
#include "web/api_util.h"

namespace tarnwick::web {
namespace {

// A callback's "Secret" is its request body template, not a credential.
void blankSecret(config::DNSConfig& dns) {
  if (dns.Name != "callback") dns.Secret.clear();
}

Reply badBody(const core::Error&) { return Reply::Fail("请求解析出错"); }

}  // namespace

Reply ddnsTaskList(const Request&) {
  std::vector<config::DDNSTaskInfo> list = config::GetDDNSTaskList();
  if (list.empty()) return Reply::Ret(0).With("data", nullptr);
  for (config::DDNSTaskInfo& item : list) {
    blankSecret(item.DNS);
    if (item.DomainsInfo.Task) blankSecret(item.DomainsInfo.Task->DNS);
    if (item.IPv6DomainsInfo && item.IPv6DomainsInfo->Task) blankSecret(item.IPv6DomainsInfo->Task->DNS);
  }
  return Reply::Ret(0).With("data", core::jsonrec::ToValue(list));
}

Reply addDDNS(const Request& req) {
  config::DDNSTask task;
  if (auto bad = ParseBody(req, task, badBody)) return *bad;
  if (auto valid = config::CheckDDNSTaskAvalid(task); !valid.ok()) {
    return Reply::Fail(valid.error().Message());
  }
  if (!config::DDNSTaskListAdd(std::move(task)).ok()) return Reply::Fail("DDNS任务添加出错");
  return Reply::Ok("");
}

Reply alterDDNSTask(const Request& req) {
  const std::string key = req.Query("key");
  config::DDNSTask task;
  if (auto bad = ParseBody(req, task, badBody)) return *bad;
  // The same settings checks as on adding: a domain or TTL the provider
  // refuses would fail every pass.
  if (auto valid = config::CheckDDNSTaskSettings(task); !valid.ok()) {
    return Reply::Fail(core::Sprintf("更新DDNS任务出错:%s", valid.error()));
  }
  if (auto st = config::UpdateTaskToDDNSTaskList(key, task); !st.ok()) {
    return Reply::Fail(core::Sprintf("更新DDNS任务出错:%s", st.error()));
  }
  return Reply::Ok("");
}

Reply deleteDDNSTask(const Request& req) {
  if (auto st = config::DDNSTaskListDelete(req.Query("key")); !st.ok()) {
    return Reply::Fail(core::Sprintf("删除DDNS任务出错:%s", st.error()));
  }
  return Reply::Ok("");
}

Reply enableddns(const Request& req) {
  const bool enable = req.Query("enable") == "true";
  if (auto st = config::EnableDDNSTaskByKey(req.Query("key"), enable); !st.ok()) {
    return Reply::Fail(core::Sprintf("开关DDNS任务出错:%s", st.error()));
  }
  return Reply::Ok("");
}

Reply runDDNSTask(const Request& req) {
  // A pass asks every domain's provider, with its 30-second limit per call;
  // a minute covers a task of a few domains, and a longer one still runs.
  constexpr auto kWait = std::chrono::seconds(60);
  const core::Status st = config::RequestDDNSTaskRun(req.Query("key"), kWait);
  if (!st.ok() && st.error().Code() == config::kErrDDNSRunQueued) return Reply::Ok(st.error().Message());
  if (!st.ok()) return Reply::Fail(core::Sprintf("DDNS任务更新出错:%s", st.error()));
  return Reply::Ok("");
}

Reply testDDNSWebhook(const Request& req) {
  const std::string key = req.Query("key");
  for (const config::DDNSTaskInfo& task : config::GetDDNSTaskList()) {
    if (task.TaskKey != key) continue;
    auto sent = config::TestWebhook(task);
    if (!sent.ok()) return Reply::Fail(core::Sprintf("Webhook调用失败，Err：%s", sent.error()));
    boost::json::object data;
    data["Status"] = sent->Status;
    data["Body"] = util::BodyForMessage(sent->Body);
    return Reply::Ret(0).With("data", std::move(data));
  }
  return Reply::Fail("Webhook调用失败，Err：找不到key对应的DDNS任务");
}

Reply ddnsConfigure(const Request&) {
  return Reply::Ret(0).With("data", core::jsonrec::ToValue(config::GetDDNSConfigure()));
}

Reply alterDDNSConfigure(const Request& req) {
  config::DDNSConfigure in;
  if (auto bad = ParseBody(req, in, badBody)) return *bad;
  in.ContactEmail = TrimSpace(in.ContactEmail);
  if (!in.ContactEmail.empty() && !config::ValidContactEmail(in.ContactEmail)) {
    return Reply::Fail("联系邮箱格式不正确");
  }
  if (!config::SetDDNSConfigure(in).ok()) return Reply::Ret(2, "保存配置过程发生错误,请检测相关启动配置");
  return Reply::Ok("");
}

}  // namespace tarnwick::web
