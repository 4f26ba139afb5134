// Small file helpers for the configuration file and the restart: whole-file
// read, whole-file replace with owner-only permissions, and the program's
// directory for relative paths. Callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarnwick::fileutils {

// The directory part of the program's invocation name (the first word of its
// command line), made absolute against the working directory; a bare name
// gives the working directory. When the working directory cannot be read:
// the error "getwd: <reason>" with its errno.
core::Result<std::string> GetCurrentDirectory();
// The whole content of the file at path.
core::Result<std::string> ReadTextFromFile(const std::string& path);

// Replaces the file at path with text and one line feed, readable and
// writable by the owner only. On failure the error text is also printed as
// one line on standard output, and the previous file stays as it was.
core::Status SaveTextToFile(std::string_view text, const std::string& path);

// Replaces the file at path with content in one step: a temporary file in the
// same folder is written, flushed to disk and renamed over path, then the
// folder is flushed. A symbolic link at path is followed and its target is
// replaced. Any failure removes the temporary file and leaves path untouched.
core::Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                                   unsigned mode = 0600);

// Creates the file at path with content and mode, only when nothing is there
// yet: an existing file, folder or symbolic link (even a dangling one) is
// left as it is and the error carries EEXIST (ELOOP for some links). The
// content is on disk when this returns; a failure after the creation
// removes the file again.
core::Status CreateFileExclusively(const std::string& path, std::string_view content,
                                   unsigned mode = 0600);

// Puts a new file with content and mode at path in one step, only when
// nothing is there yet: a complete temporary file in the same folder is
// linked to path, so a reader never sees a partial file and of several
// callers racing for the same path exactly one succeeds (the others get
// EEXIST). The temporary name (".<name>.new-XXXXXX") is removed either way.
core::Status LinkNewFile(const std::string& path, std::string_view content, unsigned mode = 0600);

// Keeps a copy of the file at path beside it, as "<path>.bak-<stamp>" with
// owner-only permissions ("-2", "-3", ... appended when that name is taken),
// then removes the oldest such copies (by name, so stamps must sort by time)
// until at most `keep` are left. Gives the copy's path, or "" when there is
// no file at path to copy.
core::Result<std::string> KeepPreviousCopy(const std::string& path, std::string_view stamp,
                                           size_t keep);

// Removes the temporary files that ReplaceFileAtomically leaves next to
// path when the process is killed during a replacement (only regular files
// whose name is exactly its ".<name>.tmp-XXXXXX" form; links are followed as
// the replacement follows them). Meant for start-up, while no replacement of
// path runs. Gives the number removed.
size_t RemoveStaleTemporaryFiles(const std::string& path);

}  // namespace tarnwick::fileutils
