// The whitelist and blacklist operations and the self-service whitelist
// settings. Every operation takes the configuration lock itself (shared for
// the getter of the settings, exclusive otherwise) and saves the file while
// still holding it; a failed save keeps the change in memory and is handed
// back. Callable from any thread that does not already hold the lock (the
// *Locked variants are for one that does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "core/result.h"

namespace tarnwick::config {

// Default life of a blacklist entry added without one, in hours (~76 years).
inline constexpr int32_t kBlackListDefaultLife = 666666;
// Effective times are capped here: later texts would need a five-digit year.
inline constexpr const char* kLatestEffectiveTime = "9999-12-31 23:59:59";

struct ListAddResult {
  std::string EffectiveTime;  // the entry's new effective time text
  core::Status SaveStatus;    // the save's result; the entry is in memory either way
};

// Adds `ip` (any text, unchecked) or renews its first entry in place: the
// effective time becomes now plus `lifeHours`; a life below 1 takes the
// list's default (whitelist: "ActivelifeDuration" at this moment, even when
// that is 0 or less; blacklist: 666666).
// A comment given (even empty) replaces the entry's; none keeps it.
ListAddResult WhiteListAdd(std::string_view ip, int32_t lifeHours,
                           std::optional<std::string_view> comment = std::nullopt);
ListAddResult BlackListAdd(std::string_view ip, int32_t lifeHours,
                           std::optional<std::string_view> comment = std::nullopt);

// The longest comment an entry takes, in bytes.
inline constexpr size_t kListCommentMaxSize = 200;
// Ok for a comment an entry may carry; otherwise an error (code EINVAL)
// whose message says why.
core::Status CheckListComment(std::string_view comment);

// Sets the comment of every entry of `ip` (the empty text removes it)
// without touching its time, and saves. An unlisted address is an error
// with code ENOENT, and nothing is written.
core::Status WhiteListSetComment(std::string_view ip, std::string_view comment);
core::Status BlackListSetComment(std::string_view ip, std::string_view comment);

// Removes every entry of `ip`. Saves only when something was removed;
// deleting an unlisted address succeeds without writing the file.
core::Status WhiteListDelete(std::string_view ip);
core::Status BlackListDelete(std::string_view ip);

// The purge: removes every entry whose effective time has passed or cannot
// be read; saves only when something was removed.
core::Status WhiteListFlush();
core::Status BlackListFlush();
// The same for a caller that holds the write lock on `c`.
core::Status WhiteListFlushLocked(ProgramConfigure& c);
core::Status BlackListFlushLocked(ProgramConfigure& c);

// Purges (a failed save is ignored) and gives a copy of the remaining
// entries in list order; empty when none remain (the API writes that as null).
std::vector<WhiteListItem> GetWhiteList();
std::vector<BlackListItem> GetBlackList();

// A copy of the self-service settings. "BasicPassword" holds the stored
// password hash (empty when none is set): test it for emptiness, never send it.
WhiteListBaseConfigure GetWhiteListBaseConfigure();

// Replaces the four settings, unvalidated. The password is given in the
// clear and stored as a hash; an empty one keeps the stored password, and so
// does the stored hash handed back as it came from the getter.
core::Status SetWhiteListBaseConfigure(int32_t activelifeDuration, std::string_view url,
                                       std::string_view basicAccount,
                                       std::string_view basicPassword);

// Whether an "Authorization" header value is exactly "Basic " and the
// standard Base64 of "account:password" for the settings `conf` (a copy from
// GetWhiteListBaseConfigure). Never true while the account or the password
// is unset. Once the header starts with "Basic ", the password is verified
// whatever else is wrong, so the time taken tells nothing about the account.
bool WhiteListBasicAuthMatch(const WhiteListBaseConfigure& conf, std::string_view authorization);

}  // namespace tarnwick::config
