// Whole-settings backup and restore over the admin API. The backup is the
// configuration file's text as the store would write it; the restore checks
// an uploaded file and has it applied by the action start-up installs (web
// cannot reach the program's start-up code, which owns the rule lifecycle).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace tarnwick::web {

// What applying a configuration file's text did.
struct ConfigureApplyOutcome {
  // Every problem found, each with where it is; when there is any, the text
  // was refused and nothing changed.
  std::vector<std::string> problems;
  // One line saying what changed (only when there is no problem).
  std::string summary;
};

// The two steps of a restore, which need the rule list and the start-up
// code. `check` gives every problem of `text` as a whole configuration file,
// each with where it is, and changes nothing. `apply` takes a text that
// `check` passed: it keeps a copy of the current file beside it
// (fileutils::KeepPreviousCopy), makes `text` the configuration file and
// applies it to the running program; a problem it reports (the file could
// not be written) means nothing changed.
struct ConfigureApplier {
  std::function<std::vector<std::string>(const std::string& text)> check;
  std::function<ConfigureApplyOutcome(const std::string& text)> apply;

  explicit operator bool() const { return check && apply; }
};

// Installed once at start-up, before the admin server runs. Without one the
// restore answers that it is not available.
void SetConfigureApplier(ConfigureApplier applier);

// The record of `text` with the secrets a backup without secrets left empty
// filled in from the stored configuration, where the entry is the same
// account or task, as the API keeps a stored secret for an empty one:
// the admin password for the same admin account, the whitelist Basic
// password for the same Basic account, a DNS task's secret for the same
// task key at the same provider and ID (any ID at cloudflare). An empty
// secret that cannot be filled so is a problem (and stays empty in `text`),
// since it would lock the administrator out or break the task. Text that
// does not parse is handed on as it is, for the check to say where it fails.
struct MergedConfigure {
  std::string text;  // the file text to check and apply
  std::vector<std::string> problems;
};
MergedConfigure MergeStoredSecrets(std::string_view text);

// "20270102-193000": a local time as a file-name stamp that sorts by time.
std::string FileStamp(int64_t unixSeconds);

Reply backup(const Request& req);   // GET "/api/backup"
Reply restore(const Request& req);  // POST "/api/restore"

}  // namespace tarnwick::web
