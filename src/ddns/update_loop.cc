#include "ddns/update_loop.h"

#include <thread>

#include "config/ddns_task_list.h"
#include "config/webhook.h"
#include "core/log.h"
#include "ddns/providers.h"
#include "ddns/record_check.h"

namespace tarnwick::ddns {

void RunTimer(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval) {
  core::Logf("第一次运行将等待 %d 秒后运行 (等待网络)",
             std::chrono::duration_cast<std::chrono::seconds>(firstDelay).count());
  std::this_thread::sleep_for(firstDelay);
  for (;;) {
    runOnce();
    std::this_thread::sleep_for(interval);
  }
}

void runOnce() {
  const std::vector<config::DDNSTaskInfo> tasks = config::GetDDNSTaskList();
  for (const config::DDNSTaskInfo& task : tasks) {
    if (!task.Enable) continue;
    // Paused (a refused login, a rate limit): not even the address is asked,
    // and the results that led to the pause stay on show.
    if (task.Hold) continue;
    std::unique_ptr<DNS> provider = NewDNSProvider(task.DNS.Name);
    provider->Init(task);
    config::Domains domains = provider->AddUpdateDomainRecords();
    CheckPublishedRecords(task, domains);
    config::DDNSTaskListSaveDomainsInfo(task.TaskKey, domains);
    // A pass that only waited out the back-off of failed domains has nothing
    // new to tell.
    if (provider->Tried()) config::ExecWebhook(task, domains);
  }
}

}  // namespace tarnwick::ddns
