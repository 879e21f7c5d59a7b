#pragma once

#include "platform/Accessibility.h"
#include "platform/Geometry.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// What one accessibility element says about itself, read in one batch.
struct AXNodeInfo {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  std::optional<platform::Rect> frame;
  bool enabled = true;
  bool focused = false;
  bool selectable = false;
  bool pressable = false;

  // The first of title, description and placeholder that is not blank, trimmed, at most 200
  // characters.
  std::optional<std::string> label() const;
};

// The element tree the walks over accessibility windows are written against, so tests walk
// trees of their own.
class AXElementSource {
 public:
  using Element = platform::AXElement;
  virtual ~AXElementSource() = default;
  virtual std::optional<AXNodeInfo> info(const Element& element) = 0;
  // In the order the application gives them.
  virtual std::vector<Element> children(const Element& element) = 0;
  virtual bool same(const Element& a, const Element& b) const { return a == b; }
};

// Every accessibility call waits at most this long for the application (seconds).
constexpr double axMessagingTimeout = 0.3;

}  // namespace kelo
