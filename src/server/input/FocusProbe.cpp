#include "server/input/FocusProbe.h"

namespace kelo::FocusProbe {

Json Answer::json() const { return Json{{"editable", editable}, {"role", role ? Json(*role) : Json(nullptr)}}; }

const std::set<std::string>& textRoles() {
  static const std::set<std::string> roles{"AXTextField", "AXTextArea", "AXComboBox"};
  return roles;
}

bool isEditable(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                std::optional<bool> enabled, bool valueSettable, bool hasSelectedRange) {
  if (enabled == false) return false;
  if (role && textRoles().count(*role)) return true;
  if (subrole && (*subrole == "AXSearchField" || *subrole == "AXSecureTextField")) return true;
  return valueSettable && hasSelectedRange;
}

Answer current(platform::Platform& platform) {
  if (!platform.permissions().accessibility()) return {};
  // The desktop answers for the focused application; without one there is nothing to ask.
  auto element = platform.focus().focusedElement();
  if (!element) return {};
  return Answer{isEditable(element->role, element->subrole, element->enabled, element->valueSettable,
                           element->hasSelectedRange),
                element->role};
}

}  // namespace kelo::FocusProbe
