#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/Json.h"

namespace kelo {

// One message of a session's control stream: a JSON object with a string "t", kept as the
// exact text received.
struct LinkControlMessage {
  std::string type;
  std::string json;

  // None for text that is not a JSON object with a string "t".
  static std::optional<LinkControlMessage> from(std::string_view text);
  // The message parsed again; an empty object when that fails.
  Json object() const;

  bool operator==(const LinkControlMessage&) const = default;
};

// The "id" of a stream message: an integral JSON number (not a boolean) in 1…255.
std::optional<int> streamNumber(const Json& message);

// The "input.rejected" message for input event `seq` refused with `status` and `refusal`
// (the refusal's body: its own "code", "message", "controllerDevice" and further members).
Json inputRejected(int64_t seq, int status, const Json& refusal);

}  // namespace kelo
