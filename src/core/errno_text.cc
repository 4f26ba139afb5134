#include "core/errno_text.h"

#include <cstring>

namespace tarnwick::core {

std::string ErrnoText(int e) {
  char buf[256];
  const char* raw = ::strerror_r(e, buf, sizeof buf);  // the GNU variant returns the text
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
