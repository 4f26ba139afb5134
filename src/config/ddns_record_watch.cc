#include "config/ddns_record_watch.h"

#include "config/store.h"

namespace tarnwick::config {
namespace {

// The first task with the key, as every lookup by key.
DDNSTask* findTask(ProgramConfigure& c, const std::string& key) {
  if (!c.DDNSTaskList) return nullptr;
  for (DDNSTask& t : *c.DDNSTaskList)
    if (t.TaskKey == key) return &t;
  return nullptr;
}

}  // namespace

void DDNSTaskSaveRecordWatch(const std::string& key, std::map<std::string, DomainRecordWatch> watch,
                             int passesSinceCheck) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return;
  for (auto& [name, entry] : watch) {
    const auto stored = t->Runtime.RecordWatch.find(name);
    entry.Repairs = stored == t->Runtime.RecordWatch.end() ? 0 : stored->second.Repairs;
  }
  t->Runtime.RecordWatch = std::move(watch);
  t->Runtime.PassesSinceRecordCheck = passesSinceCheck;
}

int DDNSTaskCountRecordRepair(const std::string& key, const std::string& fullName) {
  auto w = LockConfigureForWrite();
  DDNSTask* t = findTask(*w, key);
  if (!t) return 0;
  return ++t->Runtime.RecordWatch[fullName].Repairs;
}

}  // namespace tarnwick::config
