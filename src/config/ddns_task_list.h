// Operations on the stored DNS update tasks (ProgramConfigure::DDNSTaskList).
// Each takes the configuration lock itself (shared for the listing,
// exclusive otherwise) and must not be called with it held. Those that change
// settings save the file while still holding the lock and hand back the
// save's error; the change stays in memory either way. Run-time state
// (address cache, last results, back-off) is never saved. Tasks are found
// by exact comparison of TaskKey, the first match in list order.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/ddns_task.h"
#include "config/program_configure.h"
#include "core/result.h"

namespace tarnwick::config {

// Every lookup goes by key, so two tasks with one key (or without one, in a
// hand-edited file) would share a cache, results and switch. Gives each task
// whose key is empty or repeats an earlier task's a fresh one, with one log
// line each, and leaves everything else of the task as it was. The loaded
// record passes through here before the store installs it; the new keys
// reach the file with the next save.
void GiveDDNSTasksUniqueKeys(ProgramConfigure& c);

// Copies of every task with its run-time state and last results, in list
// order; empty when there are none.
std::vector<DDNSTaskInfo> GetDDNSTaskList();

// Appends the task under a fresh 16-character key (any key it carries is
// dropped), with empty run-time state; saves.
core::Status DDNSTaskListAdd(DDNSTask task);

// "找不到需要删除的DDNS任务" for an unknown key; saves.
core::Status DDNSTaskListDelete(const std::string& key);

// Copies the settings of `task` into the stored task `key` (its own TaskKey
// is ignored). An empty "Secret" keeps the stored one when the provider is
// not "callback" and its name, "ID" and site (Endpoint) are unchanged (cloudflare uses no
// "ID", so only its name counts there). A change of either with an empty
// "Secret" is refused with kErrDDNSSecretRequired and changes nothing: the
// stored secret belongs to the old account, and an empty one would make
// every update fail. A callback's "Secret" is its optional body template and
// is always taken as given. Keeps the key, the address cache and the last
// results (a task that no longer keeps two families forgets the second's),
// clears the back-off and any pause, and has the records checked at the next
// pass. No validation. "找不到需要更新的DDNS任务";
// saves.
inline constexpr int kErrDDNSSecretRequired = EINVAL;
core::Status UpdateTaskToDDNSTaskList(const std::string& key, const DDNSTask& task);

// Readies the stored task for a pass asked for now: as after a change, its
// failing domains and any pause are forgotten, and both families compare
// the address with the records. "找不到key对应的DDNS任务" (ENOENT) for an
// unknown key, "DDNS任务未启用" (kErrDDNSTaskDisabled) for a task switched
// off. Not saved.
inline constexpr int kErrDDNSTaskDisabled = EPERM;
core::Status DDNSTaskPrepareRunNow(const std::string& key);

// Sets Enable and clears the back-off and any pause; the address cache stays.
// "开关DDNS任务失败,TaskKey不存在"; saves.
core::Status EnableDDNSTaskByKey(const std::string& key, bool enable);

// The run-time operations below work on one family's state of the task
// (the first unless told otherwise): a dual-stack task keeps an address
// cache, results and back-off per family.

// Runs the stored task's IpCache::Check; "找不到key对应的DDNS任务" for an
// unknown key. Not saved.
core::Result<bool> DDNSTaskIPCacheCheck(const std::string& key, const std::string& address,
                                        TaskFamily family = TaskFamily::First);

// Sets ForceCompare of the stored cache; an unknown key does nothing.
void SetDDNSTaskIpCacheForceCompareByTaskKey(const std::string& key, bool force,
                                             TaskFamily family = TaskFamily::First);

// Replaces the stored task's last results; an unknown key does nothing.
void DDNSTaskListSaveDomainsInfo(const std::string& key, Domains domains, TaskFamily family = TaskFamily::First);

// Back-off of domains that fail at their provider. A failure is counted
// against the domain's full name and remembers the domain's status and
// message; a success forgets it. Unknown keys do nothing.
void DDNSTaskDomainFailed(const std::string& key, const Domain& domain, int64_t nowNanos,
                          TaskFamily family = TaskFamily::First);
void DDNSTaskDomainSucceeded(const std::string& key, const std::string& fullName,
                             TaskFamily family = TaskFamily::First);

// Pauses the whole task until `untilNanos` with `message` as the reason (the
// listing shows both); a change or a switch of the task ends the pause, so
// does the time. Unknown keys do nothing.
void DDNSTaskHold(const std::string& key, int64_t untilNanos, std::string message);

// Whether `email` may serve as the contact address: local part "@" domain
// with a dot, printable ASCII without blanks, parentheses, angle brackets or
// the like (it travels inside a header, in parentheses), at most 254 bytes.
bool ValidContactEmail(std::string_view email);

// The settings shared by every DNS task (empty ones when none are stored).
DDNSConfigure GetDDNSConfigure();
// Stores them (as null when all are empty, so the key leaves the file); saves.
core::Status SetDDNSConfigure(const DDNSConfigure& c);

// How long after its last failure a domain that failed `failures` times in a
// row waits: the next pass after the first failure, then 1, 2, 4 ... minutes,
// at most 30.
int64_t DomainBackOffNanos(int failures);

}  // namespace tarnwick::config
