#include "platform/Accessibility.h"

namespace kelo::platform {

AXResult<std::vector<AXValue>> Accessibility::attributeValues(const AXElement& element, const std::string& name,
                                                              size_t index, size_t maxCount, double deadline) {
  auto read = attribute(element, name, deadline);
  if (!read.ok()) return {read.error, {}};
  auto* list = std::get_if<std::vector<AXElement>>(&read.value);
  if (!list) return {AXError::illegalArgument, {}};
  std::vector<AXValue> out;
  for (size_t i = index; i < list->size() && out.size() < maxCount; ++i) out.emplace_back((*list)[i]);
  return {AXError::success, std::move(out)};
}

}  // namespace kelo::platform
