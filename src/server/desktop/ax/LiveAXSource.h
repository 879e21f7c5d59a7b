#pragma once

#include "platform/Accessibility.h"
#include "server/desktop/ax/AXElementSource.h"

#include <array>
#include <optional>
#include <string>

namespace kelo {

struct AXPoint {
  double x = 0;
  double y = 0;
};
struct AXSize {
  double width = 0;
  double height = 0;
};

// The element source over the platform's accessibility interface.
class LiveAXSource final : public AXElementSource {
 public:
  explicit LiveAXSource(platform::Accessibility& ax) : ax_(ax) {}

  // The attributes of the batched read, in the order info() takes them.
  static const std::array<std::string, 9>& attributes();
  // At most this many children are read per element.
  static constexpr size_t maxChildren = 400;

  std::optional<AXNodeInfo> info(const Element& element) override;
  std::vector<Element> children(const Element& element) override;

  static std::optional<AXPoint> point(const platform::AXValue& value);
  static std::optional<AXSize> size(const platform::AXValue& value);
  // "AXPosition" and "AXSize" read one by one; unless `quiet`, a failure is logged.
  std::optional<platform::Rect> frame(const Element& element, bool quiet);

 private:
  double deadline() const { return ax_.clock().now() + axMessagingTimeout; }
  platform::Accessibility& ax_;
};

}  // namespace kelo
