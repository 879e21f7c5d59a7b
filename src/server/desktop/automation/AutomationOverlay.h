#pragma once

#include "base/async/SerialQueue.h"
#include "platform/BGRAPicture.h"

#include <cstdint>

#include <string>

namespace kelo {

// The capsule's words.
namespace AutomationOverlayGeometry {
std::string capsuleText(const std::string& label, bool esc, bool chinese);
// Whether the user's first language is Chinese: LANGUAGE's first entry, else LC_ALL,
// LC_MESSAGES, LANG.
bool prefersChinese();
// The border's orange, sRGB (1.0, 0.55, 0.16).
inline constexpr uint8_t orangeRed = 0xFF, orangeGreen = 0x8C, orangeBlue = 0x29;
// The capsule: the text in white, 13 px, 14 px in from the left and 6 px from the top of an
// orange box 28 px wider and 12 px taller than the text.
platform::BGRAPicture capsule(const std::string& text, bool chinese);
}  // namespace AutomationOverlayGeometry

// The border on every screen, drawn by the platform. All window work runs in order on one
// queue that stands for the main thread, so callers never wait for it.
class AutomationOverlay {
 public:
  static AutomationOverlay& shared();

  void show(const std::string& text, bool chinese);
  void hide();
  // Waits until the window work asked for so far has run.
  void settle();

 private:
  AutomationOverlay();
  SerialQueue main_;
};

}  // namespace kelo
