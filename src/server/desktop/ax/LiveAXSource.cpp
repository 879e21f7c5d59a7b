#include "server/desktop/ax/LiveAXSource.h"

#include "base/Log.h"
#include "base/text/Unicode.h"

#include <algorithm>

namespace kelo {

using platform::AXGeometry;
using platform::AXValue;

namespace {

std::optional<std::string> textOf(const AXValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Booleans and numbers both count as numbers, as the desktop hands booleans out.
std::optional<bool> truthOf(const AXValue& value) {
  if (auto* flag = std::get_if<bool>(&value)) return *flag;
  if (auto* number = std::get_if<double>(&value)) return *number != 0;
  return std::nullopt;
}

constexpr size_t maxLabelCharacters = 200;

}  // namespace

std::optional<std::string> AXNodeInfo::label() const {
  for (const auto* candidate : {&title, &description, &placeholder}) {
    if (!*candidate) continue;
    std::string text = trimmed(**candidate, TrimSet::whiteSpaceAndNewlines);
    if (!text.empty()) return firstCharacters(text, maxLabelCharacters);
  }
  return std::nullopt;
}

const std::array<std::string, 9>& LiveAXSource::attributes() {
  static const std::array<std::string, 9> names{"AXRole",     "AXSubrole", "AXTitle",
                                                "AXDescription", "AXPlaceholderValue", "AXPosition",
                                                "AXSize",     "AXEnabled", "AXFocused"};
  return names;
}

std::optional<AXPoint> LiveAXSource::point(const AXValue& value) {
  auto* geometry = std::get_if<AXGeometry>(&value);
  if (!geometry || geometry->kind != AXGeometry::point) return std::nullopt;
  return AXPoint{geometry->a, geometry->b};
}

std::optional<AXSize> LiveAXSource::size(const AXValue& value) {
  auto* geometry = std::get_if<AXGeometry>(&value);
  if (!geometry || geometry->kind != AXGeometry::size) return std::nullopt;
  return AXSize{geometry->a, geometry->b};
}

std::optional<AXNodeInfo> LiveAXSource::info(const Element& element) {
  const auto& names = attributes();
  auto read = ax_.attributes(element, std::vector<std::string>(names.begin(), names.end()), deadline());
  if (!read.ok() || read.value.size() != names.size()) return std::nullopt;
  const auto& values = read.value;
  AXNodeInfo node;
  node.role = textOf(values[0]);
  node.subrole = textOf(values[1]);
  node.title = textOf(values[2]);
  node.description = textOf(values[3]);
  node.placeholder = textOf(values[4]);
  if (auto origin = point(values[5])) {
    if (auto extent = size(values[6])) node.frame = platform::Rect{origin->x, origin->y, extent->width, extent->height};
  }
  node.enabled = truthOf(values[7]).value_or(true);
  node.focused = truthOf(values[8]).value_or(false);
  if (node.role == "AXRow" || node.role == "AXCell") {
    auto settable = ax_.isSettable(element, "AXSelected", deadline());
    node.selectable = settable.ok() && settable.value;
  }
  if (node.role == "AXGroup" && node.label()) {
    auto actions = ax_.actionNames(element, deadline());
    node.pressable =
        actions.ok() && std::find(actions.value.begin(), actions.value.end(), "AXPress") != actions.value.end();
  }
  return node;
}

std::vector<AXElementSource::Element> LiveAXSource::children(const Element& element) {
  auto read = ax_.attributeValues(element, "AXChildren", 0, maxChildren, deadline());
  std::vector<Element> out;
  if (!read.ok()) return out;
  for (const auto& value : read.value) {
    if (auto* child = std::get_if<Element>(&value)) out.push_back(*child);
  }
  return out;
}

std::optional<platform::Rect> LiveAXSource::frame(const Element& element, bool quiet) {
  auto position = ax_.attribute(element, "AXPosition", deadline());
  auto extent = ax_.attribute(element, "AXSize", deadline());
  auto empty = [](const AXValue& value) { return std::holds_alternative<std::monostate>(value); };
  if (!position.ok() || !extent.ok() || empty(position.value) || empty(extent.value)) {
    if (!quiet) {
      log("ax: frame read failed: position " + std::to_string(position.error) + ", size " +
          std::to_string(extent.error));
    }
    return std::nullopt;
  }
  auto origin = point(position.value);
  auto dimensions = size(extent.value);
  if (!origin || !dimensions) {
    if (!quiet) {
      log("ax: frame values not decodable: position type " + std::to_string(platform::axTypeId(position.value)) +
          " (AXValue is " + std::to_string(platform::axGeometryTypeId) + "), size type " +
          std::to_string(platform::axTypeId(extent.value)));
    }
    return std::nullopt;
  }
  return platform::Rect{origin->x, origin->y, dimensions->width, dimensions->height};
}

}  // namespace kelo
