// A read-only file tree compiled into the program (the admin UI), and the
// static-file step's decision and file server over it. Immutable after
// construction; every function may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "web/embedded_file.h"

namespace tarnwick::web {

class FileTree {
 public:
  // files: sorted by name; folders are the names' directory parts.
  explicit FileTree(std::span<const EmbeddedFile> files);

  enum class Kind { kMissing, kFile, kFolder };
  // name: "." for the root, else a valid relative name (ValidName).
  Kind Stat(std::string_view name) const;
  const EmbeddedFile* File(std::string_view name) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// The admin UI tree.
const FileTree& AdminViews();

// A relative name the tree can open: not empty, no leading or trailing "/",
// no empty, "." or ".." segment.
bool ValidName(std::string_view name);

// Whether the static-file step serves the request path (the decoded URL
// path).
bool isStaticFile(const FileTree& fs, std::string_view path);

// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

// What the file server answers for an accepted path.
struct StaticAnswer {
  int status = 200;
  std::string location;            // for 301: the target, query kept
  const EmbeddedFile* file = nullptr;  // for 200
  std::string_view contentType;
  // For 200, when the file asks for one: the page shell is asked for afresh
  // every time (it names the current assets), and an asset whose name carries
  // its content hash never changes under that name.
  std::string_view cacheControl;
};

// Whether a tree name is a build asset named by its content hash:
// "assets/<stem>-<8 characters of A-Z a-z 0-9 _ ->.<ext>".
bool IsHashedAsset(std::string_view name);
// rawQuery: the request's query string without "?", kept on redirects.
StaticAnswer ServeStatic(const FileTree& fs, std::string_view path, std::string_view rawQuery);

}  // namespace tarnwick::web
