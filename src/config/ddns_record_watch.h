// Stores what the record checks of one pass found (config/ddns_record_check.h)
// in the task's run-time state. Takes the configuration lock exclusively for
// the in-memory step only; never saves the file. Called from the update
// loop's thread.
#pragma once

#include <map>
#include <string>

#include "config/ddns_record_check.h"

namespace tarnwick::config {

// Replaces the stored task's record watch (domains no longer listed drop
// out) and its count of passes since the last scheduled check. The repair
// counts stay as stored: DDNSTaskCountRecordRepair owns them. A key that no
// task has (deleted meanwhile) does nothing.
void DDNSTaskSaveRecordWatch(const std::string& key, std::map<std::string, DomainRecordWatch> watch,
                             int passesSinceCheck);

// Counts one more repair of the domain `fullName` and gives the count; 0 for
// a key that no task has.
int DDNSTaskCountRecordRepair(const std::string& key, const std::string& fullName);

}  // namespace tarnwick::config
