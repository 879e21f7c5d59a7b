#pragma once

#include "platform/Platform.h"
#include "platform/x11/atspi/X11Accessibility.h"
#include "platform/x11/X11BorderOverlay.h"
#include "platform/x11/capture/X11Capture.h"
#include "platform/x11/clipboard/X11Clipboard.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/input/X11EscapeGrab.h"
#include "platform/x11/input/X11InputSink.h"
#include "platform/x11/input/X11InputWatch.h"
#include "platform/x11/input/X11Pointer.h"
#include "platform/x11/X11SessionServices.h"
#include "platform/x11/X11Windows.h"

#include <string>

namespace kelo::platform {

// The desktop of an X server (KELO_PLATFORM=x11): displays from RandR monitors, windows
// from the window manager, capture by shared-memory images.
class X11Desktop final : public Platform {
 public:
  // Empty name: $DISPLAY. Throws PlatformError when the server cannot be reached.
  explicit X11Desktop(const std::string& displayName = "");

  LoginSession& session() override { return services_; }
  PrivacyPermissions& permissions() override { return services_; }
  DisplayList& displays() override { return displays_; }
  ConsoleLock& console() override { return services_; }
  PowerControl& power() override { return services_; }
  WindowList& windows() override { return windows_; }
  ScreenCapture& capture() override { return capture_; }
  FocusProbe& focus() override { return windows_; }
  InputSink& input() override { return input_; }
  InputWatchSource& inputWatch() override { return inputWatch_; }
  PointerSource& pointer() override { return pointer_; }
  Accessibility& accessibility() override { return accessibility_; }
  AudioSystem& audio() override { return audio_.get(); }
  Pasteboard& pasteboard() override { return clipboard_; }
  EscapeKeyTap& escapeTap() override { return escapeGrab_; }
  BorderOverlay& border() override { return border_; }

  // Makes the backend "x11" choosable; it opens $DISPLAY.
  static void registerBackend();

 private:
  X11Connection connection_;
  // Before anything of the service maps a window, so every pixmap starts as the screen.
  X11CompositeRedirect redirect_{connection_.name()};
  X11Displays displays_{connection_};
  X11Windows windows_{connection_, displays_};
  X11SessionServices services_{connection_};
  X11Capture capture_;
  X11InputSink input_;
  X11InputWatch inputWatch_;
  X11Pointer pointer_{connection_};
  X11Accessibility accessibility_{windows_};
  AudioBackendSlot audio_{"pulse"};
  X11Clipboard clipboard_;
  X11EscapeGrab escapeGrab_;
  X11BorderOverlay border_;
};

}  // namespace kelo::platform
