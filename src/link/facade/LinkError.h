#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "link/facade/Types.h"

namespace kk_link_ffi {

// The twelve kinds of failure, in their fixed order; the first eleven are the link core's.
enum class ErrorKind : uint8_t {
  InvalidArgument,
  Bind,
  Connect,
  Timeout,
  Denied,
  Protocol,
  Closed,
  Binding,
  Datagram,
  Io,
  Media,
  Internal,
};

// The one error every facade operation throws; what() is its text form.
class LinkError : public std::runtime_error {
 public:
  LinkError(ErrorKind kind, std::string message);
  LinkError(DenyCode code, std::string message);

  ErrorKind kind() const { return kind_; }
  // Meaningful for `Denied` only.
  DenyCode code() const { return code_; }
  const std::string& message() const { return message_; }

  static std::string text(ErrorKind kind, DenyCode code, const std::string& message);

 private:
  ErrorKind kind_;
  DenyCode code_ = DenyCode::busy;
  std::string message_;
};

// The outcome handed to a completion callback: a value or the error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(LinkError error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  // The value, or throws the error.
  T& value() {
    if (!value_) throw *error_;
    return *value_;
  }
  const LinkError* error() const { return error_ ? &*error_ : nullptr; }

 private:
  std::optional<T> value_;
  std::optional<LinkError> error_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(LinkError error) : error_(std::move(error)) {}
  bool ok() const { return !error_; }
  void value() const {
    if (error_) throw *error_;
  }
  const LinkError* error() const { return error_ ? &*error_ : nullptr; }

 private:
  std::optional<LinkError> error_;
};

// Completion callbacks of the non-blocking forms; they run on a kk-link thread.
template <class T>
using Completion = std::function<void(Result<T>)>;
// For operations that cannot fail.
template <class T>
using Done = std::function<void(T)>;
using DoneVoid = std::function<void()>;

}  // namespace kk_link_ffi
