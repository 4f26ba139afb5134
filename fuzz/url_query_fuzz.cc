// Request paths and query strings from anywhere: unescaping never crashes and
// never reads past its input; what PathUnescape accepts, escaping back and
// unescaping again gives the same bytes; a query never yields more pairs than
// it has "&"-separated pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/query_encoding.h"
#include "util/url.h"

namespace util = tarnwick::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string path;
  if (util::PathUnescape(text, path)) {
    std::string escaped;
    for (unsigned char c : path) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += buf;
    }
    std::string again;
    if (!util::PathUnescape(escaped, again) || again != path) abort();
  }
  std::string query;
  (void)util::QueryUnescape(text, query);
  size_t pieces = 1;
  for (char c : text) pieces += c == '&';
  if (util::ParseQueryPairs(text).size() > pieces) abort();
  return 0;
}
