#pragma once

#include <optional>
#include <string_view>

namespace kelo::platform {

// Which X input events are a person's: X11 tells no process of origin, so every event from
// an XTest device (this service's or any other program's) counts as synthesized and every
// event from another device as a person's.
namespace X11InputClassifier {

bool isPerson(std::string_view deviceName);

// The desktop event type number of a raw XInput2 event (XI_RawKeyPress and so on; `detail`
// is the button of a button event), or none for events the watch does not count.
std::optional<int> eventType(int rawType, int detail);

}  // namespace X11InputClassifier

}  // namespace kelo::platform
