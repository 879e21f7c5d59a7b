#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// One input action from a client, as the JSON object of POST /input and of the link's input
// path. Positions are fractions of the display (0 left/top, 1 right/bottom).
struct InputEvent {
  std::string type;
  std::optional<int64_t> display;
  std::optional<double> x, y;
  std::optional<double> dx, dy;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<std::string> button;
  std::optional<std::string> phase;
  std::optional<double> vx, vy;
  std::optional<int64_t> seq;

  // Decodes a request body. Unknown keys are ignored, null counts as absent; a missing "type"
  // or a value of the wrong JSON type throws HTTPError 400 "invalid JSON body: " + why.
  static InputEvent decode(std::string_view body);
};

}  // namespace kelo
