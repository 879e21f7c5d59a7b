#include "server/desktop/automation/AutomationCore.h"

#include "base/text/Unicode.h"
#include "server/host/http/HTTPError.h"

namespace kelo {

std::vector<AutomationEffect> AutomationCore::set(bool on, const std::string& newLabel) {
  using enum AutomationEffect;
  if (!active) {
    if (!on) {
      label.clear();
      return {};
    }
    active = true;
    label = newLabel;
    return {installTap, showBorder};
  }
  if (on) {
    if (label == newLabel) return {};
    label = newLabel;
    return {showBorder};
  }
  *this = AutomationCore{};
  return {removeTap, hideBorder};
}

std::vector<AutomationEffect> AutomationCore::escape() {
  using enum AutomationEffect;
  if (!active) return {};
  *this = AutomationCore{};
  return {removeTap, hideBorder, emitAbort};
}

Json AutomationCore::json() const {
  Json out = {{"active", active}, {"esc", esc}};
  if (!label.empty()) out["label"] = label;
  return out;
}

std::string AutomationCore::cleanLabel(std::string_view label) {
  std::string spaced;
  for (const auto& point : Unicode::codePoints(label)) {
    if (Unicode::isControlOrFormat(point.value)) {
      spaced += ' ';
    } else if (point.value == 0xFFFD) {
      spaced += "\uFFFD";
    } else {
      spaced.append(label.substr(point.offset, point.length));
    }
  }
  std::string joined;
  size_t start = 0;
  while (start <= spaced.size()) {
    size_t end = spaced.find(' ', start);
    if (end == std::string::npos) end = spaced.size();
    if (end > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(spaced, start, end - start);
    }
    start = end + 1;
  }
  return Unicode::prefix(joined, maxLabelCharacters);
}

std::pair<bool, std::string> AutomationCore::parse(std::string_view body) {
  Json json = parseJson(body);
  if (json.is_discarded() || !json.is_object()) throw HTTPError(400, "body must be a JSON object");
  auto active = json.find("active");
  if (active == json.end() || !active->is_boolean()) throw HTTPError(400, "active must be a boolean");
  std::string label;
  auto value = json.find("label");
  if (value != json.end() && !value->is_null()) {
    if (!value->is_string()) throw HTTPError(400, "label must be a string");
    label = cleanLabel(value->get<std::string>());
  }
  return {active->get<bool>(), label};
}

}  // namespace kelo
