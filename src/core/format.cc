#include "core/format.h"

#include <fmt/format.h>
#include <fmt/printf.h>

namespace tarnwick::core {
namespace {

// Renders one argument for one verb; `directive` is the whole directive ("%-5d").
void formatOne(std::string& out, std::string_view directive, char verb, const FormatArg& a) {
  using K = FormatArg::Kind;
  const std::string s(directive);
  auto textWithSpec = [&](std::string_view t) {
    if (directive.size() == 2) {
      out.append(t);
    } else {
      std::string sp = s;
      sp.back() = 's';
      out += fmt::sprintf(sp, std::string(t));
    }
  };
  switch (a.kind()) {
    case K::kInt:
      if (verb == 'd' || verb == 'v' || verb == 's') {
        std::string sp = s;
        sp.back() = 'd';
        out += fmt::sprintf(sp, a.Int());
      } else if (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'c') {
        out += fmt::sprintf(s, a.Int());
      } else if (verb == 'f' || verb == 'g' || verb == 'e') {
        out += fmt::sprintf(s, static_cast<double>(a.Int()));
      } else {
        out += fmt::format("%!{}(int={})", verb, a.Int());
      }
      return;
    case K::kUint:
      if (verb == 'd' || verb == 'v' || verb == 's') {
        std::string sp = s;
        sp.back() = 'u';
        out += fmt::sprintf(sp, a.Uint());
      } else if (verb == 'x' || verb == 'X' || verb == 'o') {
        out += fmt::sprintf(s, a.Uint());
      } else if (verb == 'f' || verb == 'g' || verb == 'e') {
        out += fmt::sprintf(s, static_cast<double>(a.Uint()));
      } else {
        out += fmt::format("%!{}(uint={})", verb, a.Uint());
      }
      return;
    case K::kDouble:
      if (verb == 'v') {
        out += fmt::format("{}", a.Double());
      } else if (verb == 'f' || verb == 'g' || verb == 'e' || verb == 'F' || verb == 'G' ||
                 verb == 'E') {
        out += fmt::sprintf(s, a.Double());
      } else if (verb == 'd') {
        out += fmt::format("%!d(float64={})", a.Double());
      } else {
        out += fmt::sprintf(s.substr(0, s.size() - 1) + "g", a.Double());
      }
      return;
    case K::kBool:
      textWithSpec(a.Int() ? "true" : "false");
      return;
    case K::kText:
      if (verb == 'x' || verb == 'X') {
        for (unsigned char c : a.Text()) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      } else if (verb == 'q') {
        out += '"';
        for (char c : a.Text()) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
      } else if (verb == 's' || verb == 'v') {
        textWithSpec(a.Text());
      } else {
        out += fmt::format("%!{}(string={})", verb, a.Text());
      }
      return;
    case K::kTextList: {
      std::string joined = "[";
      const auto& l = a.TextList();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) joined += ' ';
        joined += l[i];
      }
      joined += ']';
      textWithSpec(joined);
      return;
    }
    case K::kIntList: {
      std::string joined = "[";
      const auto& l = a.IntList();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) joined += ' ';
        joined += std::to_string(l[i]);
      }
      joined += ']';
      textWithSpec(joined);
      return;
    }
  }
}

bool isVerb(char c) {
  switch (c) {
    case 'd': case 's': case 'v': case 'x': case 'X': case 'f': case 'F': case 'g':
    case 'G': case 'e': case 'E': case 't': case 'q': case 'o': case 'c': case 'u':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string VFormat(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && !isVerb(format[j]) &&
           std::string_view("+-# 0123456789.").find(format[j]) != std::string_view::npos) {
      ++j;
    }
    if (j >= format.size() || !isVerb(format[j])) {
      out += "%!(NOVERB)";
      i = j - 1;
      continue;
    }
    char verb = format[j];
    if (verb == 'u') verb = 'd';
    if (verb == 't') verb = 'v';
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      formatOne(out, format.substr(i, j - i + 1), verb, args[next++]);
    }
    i = j;
  }
  if (next < count) out += "%!(EXTRA)";
  return out;
}

}  // namespace tarnwick::core
