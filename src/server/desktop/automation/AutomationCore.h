#pragma once

#include "base/text/Json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

enum class AutomationEffect { installTap, removeTap, showBorder, hideBorder, emitAbort };

// Whether an agent drives the desktop, who, and whether Esc can stop it; its transitions are
// pure and say which effects to carry out.
struct AutomationCore {
  static constexpr size_t maxLabelCharacters = 40;

  bool active = false;
  std::string label;  // cleaned; empty when off
  bool esc = false;   // the Esc tap is installed; false whenever off

  // Switches on (with `label`) or off and returns the effects, in order.
  std::vector<AutomationEffect> set(bool active, const std::string& label);
  // A local Esc: off, with the abort told, when on; nothing when already off.
  std::vector<AutomationEffect> escape();

  // "active" and "esc" always, "label" when not empty.
  Json json() const;

  // A POST /automation body: ("active", the cleaned label). Fails with HTTPError 400.
  static std::pair<bool, std::string> parse(std::string_view body);
  // Control and format characters become spaces, runs of spaces collapse, the ends are
  // trimmed, and the text is cut to 40 characters.
  static std::string cleanLabel(std::string_view label);

  bool operator==(const AutomationCore&) const = default;
};

}  // namespace kelo
