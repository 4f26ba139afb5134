// Record checks: after a pass's record work, the update loop asks the DNS
// what it answers for the task's domains (ddns/record_lookup.h) and compares
// that with what the task published. A record found holding something else
// once its TTL has passed is set again at the next pass, whatever the
// address cache says. Runs on the update loop's thread; reaches the store
// only through config/ddns_record_watch.h and config/ddns_task_list.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ddns_task.h"
#include "core/result.h"

namespace tarnwick::ddns {

// Passes between the scheduled checks of a task (about 5 minutes). A domain
// is also checked in the pass that set its record, in every pass while its
// record is pending, and in the pass after a change of the task's settings.
inline constexpr int kRecordCheckEveryPasses = 10;

// How long after an update a record that is not seen yet counts as pending:
// the task's TTL, or its provider's default.
int64_t RecordPendingNanos(const config::DDNSTask& task);

// The state of a record, from a lookup's answer (or its failure), the watch
// of the domain (what was published when) and the time now.
config::DomainRecordCheck ClassifyRecord(const core::Result<std::vector<std::string>>& answer,
                                         const config::DomainRecordWatch& watch, int64_t nowNanos,
                                         int64_t pendingNanos);

// Whether the last check found the domain's record differing, so that the
// record must be set again although the address did not change.
bool RecordNeedsRepair(const config::DDNSTask& task, const config::Domain& domain);

// Logs that the domain's record is set again, with how often that happened.
void NoteRecordRepair(const config::DDNSTask& task, const config::Domain& domain);

// After the pass's record work for `task` (results in `domains`): checks the
// domains that are due, fills every domain's RecordCheck, stores the watch.
void CheckPublishedRecords(const config::DDNSTask& task, config::Domains& domains);

}  // namespace tarnwick::ddns
