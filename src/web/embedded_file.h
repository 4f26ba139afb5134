// One file of a tree compiled into the program, with its gzip copy made at
// build time. The bytes live in read-only data for the life of the process.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::web {

struct EmbeddedFile {
  std::string_view name;  // relative to the tree's root: "index.html", "assets/x.js"
  std::string_view data;
  std::string_view gzip;  // the same bytes, gzip-compressed
};

// The admin UI tree (tarnwick-adminviews/dist), sorted by name. With an
// empty folder the table holds one entry with an empty name.
extern const EmbeddedFile kAdminViewFiles[];
extern const size_t kAdminViewFilesCount;

}  // namespace tarnwick::web
