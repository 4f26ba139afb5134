// Error values and Result<T>: every module reports failure by value. An Error
// carries an errno-style code for callers to branch on (0 when no system call
// failed: a parse or validation error) and the message text for people; never
// branch on the text. Safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tarnwick::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(int code, std::string message) : code_(code), message_(std::move(message)) {}
  // The errno value behind the failure (ENOENT, EADDRINUSE, ...), or 0.
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_ = 0;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  bool failed_ = false;
  Error error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace tarnwick::core
