#pragma once

#include "platform/BorderOverlay.h"
#include "platform/virtual/screen/VirtualDisplays.h"
#include "platform/virtual/screen/VirtualWindows.h"

#include <mutex>
#include <optional>
#include <string>

namespace kelo::platform {

// The virtual desktop's border: one window of this process per display, front-most, covering
// the display, drawn in the border's orange. Rebuilt when the displays change while shown.
class VirtualBorderOverlay final : public BorderOverlay {
 public:
  // Border windows take ids from here up, one per display.
  static constexpr uint32_t firstWindowId = 0xB0DE0000;
  static constexpr uint32_t orange = 0xFF8C29;
  // The application the border's windows belong to.
  static constexpr const char* bundleId = "ca.mervo.kelodesk";

  explicit VirtualBorderOverlay(VirtualWindows& windows) : windows_(windows) {}

  void show(const std::string& text, const BGRAPicture& capsule) override;
  void hide() override;
  // Call when the displays changed.
  void displaysChanged();
  // The text shown, none while hidden.
  std::optional<std::string> text() const;

 private:
  void rebuild(const std::optional<std::string>& text);

  VirtualWindows& windows_;
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace kelo::platform
