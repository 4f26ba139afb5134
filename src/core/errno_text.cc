#include "core/errno_text.h"

#include <cstring>

namespace tarnwick::core {
namespace {

// glibc's strerror_r returns the text (in buf or not); the XSI one of musl
// and the BSDs fills buf and returns 0. The overload picks whichever this
// libc has.
[[maybe_unused]] const char* strerrorText(const char* r, const char*) { return r; }
[[maybe_unused]] const char* strerrorText(int r, const char* buf) { return r == 0 ? buf : nullptr; }

}  // namespace

std::string ErrnoText(int e) {
  char buf[256];
  const char* raw = strerrorText(::strerror_r(e, buf, sizeof buf), buf);
  std::string text = raw ? raw : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int e, std::string_view what) {
  std::string m(what);
  m += ": ";
  m += ErrnoText(e);
  return Error(e, std::move(m));
}

}  // namespace tarnwick::core
