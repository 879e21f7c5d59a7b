#include "platform/x11/input/X11InputClassifier.h"

#include <X11/extensions/XI2.h>

namespace kelo::platform::X11InputClassifier {

bool isPerson(std::string_view deviceName) {
  return deviceName.find("XTEST") == std::string_view::npos;
}

std::optional<int> eventType(int rawType, int detail) {
  switch (rawType) {
    case XI_RawKeyPress:
      return 10;  // key down; a key release alone is not a person's sighting
    case XI_RawButtonPress:
      if (detail == 1) return 1;
      if (detail == 3) return 3;
      if (detail >= 4 && detail <= 7) return 22;  // wheel clicks are scrolling
      return 25;
    case XI_RawButtonRelease:
      if (detail == 1) return 2;
      if (detail == 3) return 4;
      if (detail >= 4 && detail <= 7) return std::nullopt;  // the click's press counted
      return 26;
    case XI_RawMotion:
      return 5;
    default:
      return std::nullopt;
  }
}

}  // namespace kelo::platform::X11InputClassifier
