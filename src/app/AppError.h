#pragma once

#include <stdexcept>
#include <string>

namespace kelo {

// The app's own error: one text, which is also what it prints as.
class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// "<what>: " + the system's text for `error`.
AppError systemError(const std::string& what, int error);

}  // namespace kelo
