#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::platform {

// The element that has the keyboard focus, as far as the desktop tells.
struct FocusedElement {
  std::optional<int32_t> pid;      // the owning process
  std::optional<std::string> role;  // what kind of element it is, when known
  std::optional<std::string> subrole;
  std::optional<bool> enabled;
  bool valueSettable = false;     // its value can be set (it takes text)
  bool hasSelectedRange = false;  // it reports a text selection
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // The focused application's element; none when nothing has the focus or it can't be read.
  virtual std::optional<FocusedElement> focusedElement() const = 0;
  // The pid of the front-most ordinary window's owner; none without one.
  virtual std::optional<int32_t> frontmostWindowOwner() const = 0;
};

}  // namespace kelo::platform
