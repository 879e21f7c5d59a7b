#pragma once

#include <stdexcept>

namespace kelo {

// A start failure of the service, with the words the user sees.
struct ScreenServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kelo
