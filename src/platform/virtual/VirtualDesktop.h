#pragma once

#include "platform/Platform.h"
#include "platform/virtual/ax/VirtualAccessibility.h"
#include "platform/virtual/VirtualAudio.h"
#include "platform/virtual/screen/VirtualBorderOverlay.h"
#include "platform/virtual/screen/VirtualCapture.h"
#include "platform/virtual/session/VirtualConsole.h"
#include "platform/virtual/screen/VirtualDisplays.h"
#include "platform/virtual/input/VirtualEscapeKeyTap.h"
#include "platform/virtual/input/VirtualInputSink.h"
#include "platform/virtual/input/VirtualInputWatch.h"
#include "platform/virtual/VirtualPasteboard.h"
#include "platform/virtual/session/VirtualPermissions.h"
#include "platform/virtual/screen/VirtualPointer.h"
#include "platform/virtual/session/VirtualPower.h"
#include "platform/virtual/VirtualScene.h"
#include "platform/virtual/session/VirtualSession.h"
#include "platform/virtual/screen/VirtualWindows.h"

#include <memory>

namespace kelo::platform {

// The deterministic in-process desktop: the default backend and the tests' double. Each part
// has its own lock and setters, so tests change the desktop while the service runs.
class VirtualDesktop final : public Platform {
 public:
  explicit VirtualDesktop(const VirtualScene& scene = VirtualScene());

  LoginSession& session() override { return session_; }
  PrivacyPermissions& permissions() override { return permissions_; }
  DisplayList& displays() override { return displays_; }
  ConsoleLock& console() override { return console_; }
  PowerControl& power() override { return power_; }
  WindowList& windows() override { return windows_; }
  ScreenCapture& capture() override { return capture_; }
  FocusProbe& focus() override { return windows_; }
  InputSink& input() override { return input_; }
  InputWatchSource& inputWatch() override { return inputWatch_; }
  PointerSource& pointer() override { return pointer_; }
  Accessibility& accessibility() override { return accessibility_; }
  AudioSystem& audio() override;
  Pasteboard& pasteboard() override { return pasteboard_; }
  EscapeKeyTap& escapeTap() override { return escapeTap_; }
  BorderOverlay& border() override { return border_; }

  VirtualSession& virtualSession() { return session_; }
  VirtualPermissions& virtualPermissions() { return permissions_; }
  VirtualDisplays& virtualDisplays() { return displays_; }
  VirtualConsole& virtualConsole() { return console_; }
  VirtualPower& virtualPower() { return power_; }
  VirtualWindows& virtualWindows() { return windows_; }
  VirtualCapture& virtualCapture() { return capture_; }
  VirtualInputSink& virtualInput() { return input_; }
  VirtualInputWatch& virtualInputWatch() { return inputWatch_; }
  VirtualAccessibility& virtualAccessibility() { return accessibility_; }
  VirtualPasteboard& virtualPasteboard() { return pasteboard_; }
  VirtualEscapeKeyTap& virtualEscapeTap() { return escapeTap_; }
  VirtualBorderOverlay& virtualBorder() { return border_; }

  // Sets every part to what the scene says (the input recording file only at construction).
  void apply(const VirtualScene& scene);

  // Makes the backend "virtual" choosable; it starts with the scene of KELO_VIRTUAL_SCENE.
  static void registerBackend();

 private:
  VirtualSession session_;
  VirtualPermissions permissions_;
  VirtualDisplays displays_;
  VirtualConsole console_;
  VirtualPower power_{displays_};
  VirtualWindows windows_{displays_};
  // Typing reaches the console's lock screen while it is locked.
  VirtualInputSink input_;
  VirtualInputWatch inputWatch_;
  VirtualPointer pointer_;
  VirtualAccessibility accessibility_{windows_, permissions_};
  VirtualAudio audio_;
  AudioBackendSlot otherAudio_{"virtual"};
  VirtualPasteboard pasteboard_;
  VirtualEscapeKeyTap escapeTap_{permissions_};
  VirtualBorderOverlay border_{windows_};
  // Last: its streams read the parts above until they are dropped.
  VirtualCapture capture_{displays_, windows_};
};

}  // namespace kelo::platform
