#pragma once

#include "base/text/Json.h"

#include <stdexcept>
#include <string>

namespace kelo {

// A handler failure with the words the client sees: answered as {"error": message} plus the
// members of `extra`, with `status`.
struct HTTPError : std::runtime_error {
  HTTPError(int status, std::string message, Json extra = Json::object())
      : std::runtime_error(message), status(status), message(std::move(message)),
        extra(std::move(extra)) {}

  Json body() const {
    Json out = extra.is_object() ? extra : Json::object();
    out["error"] = message;
    return out;
  }

  int status;
  std::string message;
  Json extra;
};

}  // namespace kelo
