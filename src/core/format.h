// Printf-style formatting with the verbs log lines and messages are written
// in: %s text (an Error prints its message), %d integer, %v default form
// (a list of texts as [a b c]), %x lower-case hexadecimal, %f/%g floats,
// %t booleans, %q quoted text, %% a percent sign. Flags, width and precision
// work as in printf. Thread-safe, allocation per call only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace tarnwick::core {

// One argument, erased to what the formatter needs.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kText, kTextList, kIntList };

  FormatArg(bool v) : kind_(Kind::kBool), i_(v) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kDouble), d_(v) {}  // NOLINT
  FormatArg(float v) : kind_(Kind::kDouble), d_(v) {}   // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "<nil>") {}  // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}           // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}         // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kText), text_(e.Message()) {}     // NOLINT
  FormatArg(const std::vector<std::string>& l) : kind_(Kind::kTextList), list_(&l) {}  // NOLINT
  FormatArg(const std::vector<int>& l) : kind_(Kind::kIntList), ilist_(&l) {}          // NOLINT

  FormatArg(const FormatArg& o) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  uint64_t Uint() const { return u_; }
  double Double() const { return d_; }
  std::string_view Text() const { return text_; }
  const std::vector<std::string>& TextList() const { return *list_; }
  const std::vector<int>& IntList() const { return *ilist_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view text_;
  const std::vector<std::string>* list_ = nullptr;
  const std::vector<int>* ilist_ = nullptr;
};

std::string VFormat(std::string_view format, const FormatArg* args, size_t count);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VFormat(format, nullptr, 0);
  } else {
    const FormatArg erased[] = {FormatArg(args)...};
    return VFormat(format, erased, sizeof...(Args));
  }
}

// An Error whose message is the formatted text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

}  // namespace tarnwick::core
