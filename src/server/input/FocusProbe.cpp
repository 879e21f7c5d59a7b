#include "server/input/FocusProbe.h"

#include <mutex>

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

bool isChromiumBrowser(const std::string& bundleId) {
  static const char* const browsers[] = {"com.google.Chrome",      "org.chromium.Chromium",      "com.microsoft.edgemac",
                                         "com.brave.Browser",      "company.thebrowser.Browser", "com.vivaldi.Vivaldi",
                                         "com.operasoftware.Opera", "com.kagi.kagimacOS"};
  for (const char* browser : browsers) {
    const std::string_view id(browser);
    if (bundleId == id || (bundleId.size() > id.size() && bundleId.compare(0, id.size(), id) == 0 &&
                           bundleId[id.size()] == '.')) {
      return true;
    }
  }
  return false;
}

void enableAccessibility(platform::Platform& platform, const platform::AXElement& application) {
  auto& ax = platform.accessibility();
  auto pid = ax.pid(application);
  if (!pid.ok()) return;
  static std::mutex mutex;
  static std::set<int32_t>* enabled = new std::set<int32_t>();  // never destroyed: threads may ask during exit
  {
    std::lock_guard lock(mutex);
    if (!enabled->insert(pid.value).second) return;
  }
  const double timeout = 0.3;
  const platform::AXValue yes(std::in_place_type<bool>, true);
  ax.setAttribute(application, "AXManualAccessibility", yes, ax.clock().now() + timeout);
  auto app = platform.windows().runningApp(pid.value);
  if (app && app->bundleId && isChromiumBrowser(*app->bundleId)) {
    ax.setAttribute(application, "AXEnhancedUserInterface", yes, ax.clock().now() + timeout);
  }
}

}  // namespace kelo::FocusProbe
