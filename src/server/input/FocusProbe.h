#pragma once

#include "base/text/Json.h"
#include "platform/Platform.h"

#include <optional>
#include <set>
#include <string>

namespace kelo {

// Whether the desktop's keyboard focus is in an element that takes text.
namespace FocusProbe {

struct Answer {
  bool editable = false;
  std::optional<std::string> role;
  // {"editable": …, "role": … or null}
  Json json() const;
  bool operator==(const Answer&) const = default;
};

const std::set<std::string>& textRoles();

// False when disabled; true for a text role or a search or password field; otherwise only an
// element whose value can be set and that reports a text selection.
bool isEditable(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                std::optional<bool> enabled, bool valueSettable, bool hasSelectedRange);

// The focused element of the platform's focused application. Never fails: without the
// accessibility permission, or without a focused element, it is not editable and has no role.
Answer current(platform::Platform& platform);

// Browsers built on the open-source engine, whose trees appear only on request.
bool isChromiumBrowser(const std::string& bundleId);

// Asks an application to switch its accessibility tree on, once per process id for the life
// of the service. Setter errors are ignored: an application that refuses stays as it is.
void enableAccessibility(platform::Platform& platform, const platform::AXElement& application);

}  // namespace FocusProbe
}  // namespace kelo
