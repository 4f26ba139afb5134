#include "ddns/update_loop.h"

#include <cerrno>
#include <thread>

#include "config/ddns_run_request.h"
#include "config/ddns_task_list.h"
#include "config/webhook.h"
#include "core/log.h"
#include "ddns/providers.h"
#include "ddns/record_check.h"

namespace tarnwick::ddns {

namespace {

// One pass of one task: each family with a fresh provider, the results
// stored, then the webhook.
void runTask(const config::DDNSTaskInfo& task) {
  // The results carry the task's settings as stored, whichever family
  // they are of.
  config::DDNSTask settings = task;
  settings.Runtime = {};
  std::vector<config::Domains> results;
  bool tried = false;
  // Each family on its own: its own address, cache and record type, so one
  // that fails (no IPv6 address today) leaves the other's work alone.
  for (const config::TaskFamily family : config::TaskFamilies(task)) {
    const config::DDNSTask view = config::FamilyView(task, family);
    std::unique_ptr<DNS> provider = NewDNSProvider(view.DNS.Name);
    provider->Init(view);
    config::Domains domains = provider->AddUpdateDomainRecords();
    // What the DNS answers is watched for the first family (a dual
    // task's A records); the second's records are set as the provider says.
    if (family == config::TaskFamily::First) CheckPublishedRecords(view, domains);
    domains.Task = settings;
    config::DDNSTaskListSaveDomainsInfo(task.TaskKey, domains, family);
    tried = tried || provider->Tried();
    results.push_back(std::move(domains));
    // The pause is the account's: the other family would meet it too.
    if (provider->Held()) break;
  }
  // A pass that only waited out the back-off of failed domains has nothing
  // new to tell.
  if (tried) config::ExecWebhook(task, config::MergeFamilyResults(results));
}

// A pass the admin asked for: the task as stored once it has been readied.
core::Status runRequested(const std::string& key) {
  if (auto st = config::DDNSTaskPrepareRunNow(key); !st.ok()) return st;
  for (const config::DDNSTaskInfo& task : config::GetDDNSTaskList()) {
    if (task.TaskKey != key) continue;
    runTask(task);
    return core::Ok();
  }
  return core::Error(ENOENT, "找不到key对应的DDNS任务");  // deleted meanwhile
}

// Sleeps until `deadline`, serving the passes asked for meanwhile; so the
// pause after a pass keeps its length whatever was asked in between.
void serveRequestsUntil(std::chrono::steady_clock::time_point deadline) {
  while (auto r = config::WaitForDDNSRunRequest(deadline)) {
    config::DDNSRunRequestDone(r->Ticket, runRequested(r->Key));
  }
}

}  // namespace

void RunTimer(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval) {
  core::Logf("第一次运行将等待 %d 秒后运行 (等待网络)",
             std::chrono::duration_cast<std::chrono::seconds>(firstDelay).count());
  serveRequestsUntil(std::chrono::steady_clock::now() + firstDelay);
  for (;;) {
    runOnce();
    serveRequestsUntil(std::chrono::steady_clock::now() + interval);
  }
}

void runOnce() {
  const std::vector<config::DDNSTaskInfo> tasks = config::GetDDNSTaskList();
  for (const config::DDNSTaskInfo& task : tasks) {
    if (!task.Enable) continue;
    // Paused (a refused login, a rate limit): not even the address is asked,
    // and the results that led to the pause stay on show.
    if (task.Hold) continue;
    runTask(task);
  }
}

}  // namespace tarnwick::ddns
