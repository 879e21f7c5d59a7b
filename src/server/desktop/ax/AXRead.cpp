#include "server/desktop/ax/AXRead.h"

namespace kelo::AXRead {

std::optional<std::variant<std::string, std::vector<platform::AXElement>>> value(
    platform::Accessibility& ax, const platform::AXElement& element, const std::string& name, double timeout) {
  auto read = ax.attribute(element, name, ax.clock().now() + timeout);
  if (!read.ok()) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&read.value)) return *text;
  if (auto* list = std::get_if<std::vector<platform::AXElement>>(&read.value)) return *list;
  return std::nullopt;
}

std::optional<platform::AXElement> element(platform::Accessibility& ax, const platform::AXElement& element,
                                           const std::string& name, double timeout) {
  auto read = ax.attribute(element, name, ax.clock().now() + timeout);
  if (!read.ok()) return std::nullopt;
  if (auto* found = std::get_if<platform::AXElement>(&read.value)) return *found;
  return std::nullopt;
}

}  // namespace kelo::AXRead
