#include "main/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/format.h"

namespace tarnwick::main {
namespace {

enum class Kind { kInt, kInt64, kBool, kText };

// One row per option; the member it sets is named by the row, so a new option
// is one line here and one field in Options.
struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  // shown in the listing; nullptr for none
  int64_t Options::*integer = nullptr;
  bool Options::*boolean = nullptr;
  std::string Options::*text = nullptr;
};

// In listing order (by name). Help texts are interface, spacing included.
const OptionSpec kOptions[] = {
    {"adminretry", Kind::kBool,
     "when the admin port cannot be opened, keep relaying and retry it (5 s doubling to 5 min) "
     "instead of exiting after 60 s",
     nullptr, nullptr, &Options::adminretry},
    {"c", Kind::kText, "configure file url", nullptr, nullptr, nullptr, &Options::c},
    {"gpmc", Kind::kInt64, "global  proxy max connections,default(1024)", "-1", &Options::gpmc},
    {"initadmin", Kind::kText,
     "first run: create the configure file (-c) with account admin and a random password, "
     "write the password to this file (owner only) and exit; nothing when the configure file exists",
     nullptr, nullptr, nullptr, &Options::initadmin},
    {"p", Kind::kInt, "http Admin Web listen port ", "16601", &Options::p},
    {"pcl", Kind::kInt64, "global proxy count limit", "-1", &Options::pcl},
    {"restartexit", Kind::kInt,
     "restart from the admin page exits with this status and leaves the new start to the "
     "service manager (0: the program starts itself again)",
     nullptr, &Options::restartexit},
    {"smc", Kind::kInt64, "signle  proxy max connections,default(128)", "256", &Options::smc},
    {"t", Kind::kBool,
     "test the configure file (-c) and exit: prints every problem found, exit status 0 when there is none, else 1",
     nullptr, nullptr, &Options::t},
    {"udpshort", Kind::kBool, "udp short mode,eg dns", nullptr, nullptr, &Options::udpshort},
    {"upm", Kind::kBool, "udp proxy Performance Mode open", "true", nullptr, &Options::upm},
    {"ups", Kind::kInt, "udp package max size", "1500", &Options::ups},
    {"version", Kind::kBool, "print the version, commit and build date, and exit", nullptr, nullptr,
     &Options::version},
};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

enum class IntParse { kOk, kMalformed, kOutOfRange };

// Integers as decimal, or with a 0x / 0o / 0b / leading-0 base prefix. An
// int option holds 32 bits on every platform (its values end up in 32-bit
// fields), an int64 option 64; a value beyond that is out of range, never
// wrapped.
IntParse parseInt(const std::string& text, int64_t& out, bool narrow) {
  if (text.empty()) return IntParse::kMalformed;
  std::string digits;
  for (char ch : text) {
    if (ch != '_') digits += ch;
  }
  size_t i = 0;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    i = 1;
  }
  int base = 10;
  std::string body = digits.substr(i);
  if (body.size() > 1 && body[0] == '0') {
    const char b = static_cast<char>(body[1] | 0x20);
    if (b == 'x') { base = 16; body = body.substr(2); }
    else if (b == 'o') { base = 8; body = body.substr(2); }
    else if (b == 'b') { base = 2; body = body.substr(2); }
    else { base = 8; body = body.substr(1); }
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return IntParse::kMalformed;
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(body.c_str(), &end, base);
  if (*end != '\0') return IntParse::kMalformed;
  if (errno == ERANGE) return IntParse::kOutOfRange;
  if (errno != 0) return IntParse::kMalformed;
  const unsigned long long limit =
      narrow ? (negative ? 2147483648ULL : 2147483647ULL)
             : (negative ? 9223372036854775808ULL : 9223372036854775807ULL);
  if (magnitude > limit) return IntParse::kOutOfRange;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntParse::kOk;
}

bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first rule string
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = ParseOutcome::kUsageError;
      r.error = core::Sprintf("bad flag syntax: %s", a);
      return r;
    }
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      r.outcome = ParseOutcome::kHelp;
      return r;
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      r.outcome = ParseOutcome::kUsageError;
      r.error = core::Sprintf("flag provided but not defined: -%s", name);
      return r;
    }
    if (option->kind == Kind::kBool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        r.outcome = ParseOutcome::kUsageError;
        r.error = core::Sprintf("invalid boolean value %q for -%s: parse error", value, name);
        return r;
      }
      r.options.*option->boolean = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.outcome = ParseOutcome::kUsageError;
        r.error = core::Sprintf("flag needs an argument: -%s", name);
        return r;
      }
      value = args[++i];
    }
    if (option->kind == Kind::kText) {
      r.options.*option->text = value;
      continue;
    }
    int64_t n = 0;
    const IntParse parsed = parseInt(value, n, option->kind == Kind::kInt);
    if (parsed != IntParse::kOk) {
      r.outcome = ParseOutcome::kUsageError;
      r.error = core::Sprintf("invalid value %q for flag -%s: %s", value, name,
                              parsed == IntParse::kOutOfRange ? "value out of range" : "parse error");
      return r;
    }
    r.options.*option->integer = n;
  }
  r.options.rules.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string UsageText(const std::string& program) {
  std::string out = core::Sprintf("Usage of %s:\n", program);
  for (const auto& o : kOptions) {
    out += core::Sprintf("  -%s", o.name);
    if (o.kind == Kind::kInt || o.kind == Kind::kInt64) out += " int";
    if (o.kind == Kind::kText) out += " string";
    // One-letter names keep the help on the same line.
    out += std::string_view(o.name).size() == 1 && o.kind == Kind::kBool ? "\t" : "\n    \t";
    out += o.help;
    if (o.defaultText != nullptr) out += core::Sprintf(" (default %s)", o.defaultText);
    out += "\n";
  }
  return out;
}

}  // namespace tarnwick::main
