#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

enum class DisplayKind { builtin, external };

const char* displayKindName(DisplayKind kind);  // "builtin" or "external"

// One display the desktop can show pictures on.
struct DisplayInfo {
  uint32_t id = 0;
  double width = 0;   // bounds in points
  double height = 0;
  double scale = 1;   // pixels per point
  bool main = false;
  bool asleep = false;
  std::optional<std::string> name;
  DisplayKind kind = DisplayKind::external;

  bool operator==(const DisplayInfo&) const = default;
};

class DisplayList {
 public:
  virtual ~DisplayList() = default;
  // Displays that mirror no other and have non-empty bounds, in the desktop's order.
  virtual std::vector<DisplayInfo> active() const = 0;
  // The main display's id; 0 when there is no display at all.
  virtual uint32_t mainDisplay() const = 0;
};

}  // namespace kelo::platform
