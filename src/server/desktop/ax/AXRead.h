#pragma once

#include "platform/Accessibility.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelo {

// Single attribute reads that answer nothing on any failure.
namespace AXRead {

// The value when it is a text or a list of elements.
std::optional<std::variant<std::string, std::vector<platform::AXElement>>> value(
    platform::Accessibility& ax, const platform::AXElement& element, const std::string& name, double timeout);
// The value when it is an element.
std::optional<platform::AXElement> element(platform::Accessibility& ax, const platform::AXElement& element,
                                           const std::string& name, double timeout);

}  // namespace AXRead
}  // namespace kelo
