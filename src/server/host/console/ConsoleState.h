#pragma once

#include <string>

namespace kelo {

struct ConsoleState {
  bool locked = false;

  // "locked" or "unlocked".
  std::string description() const { return locked ? "locked" : "unlocked"; }
  bool operator==(const ConsoleState&) const = default;
};

}  // namespace kelo
