#pragma once

#include "platform/Accessibility.h"
#include "platform/AudioSystem.h"
#include "platform/BorderOverlay.h"
#include "platform/ConsoleLock.h"
#include "platform/DisplayList.h"
#include "platform/EscapeKeyTap.h"
#include "platform/FocusProbe.h"
#include "platform/InputSink.h"
#include "platform/InputWatch.h"
#include "platform/LoginSession.h"
#include "platform/Pasteboard.h"
#include "platform/PointerSource.h"
#include "platform/PowerControl.h"
#include "platform/PrivacyPermissions.h"
#include "platform/ScreenCapture.h"
#include "platform/WindowList.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo::platform {

// A platform backend that cannot start (unknown name, bad configuration); the message is
// meant for the person who started the program.
struct PlatformError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The desktop's system services as the service sees them. Each backend implements every
// interface; server code asks Platform::current() and never names a backend.
class Platform {
 public:
  virtual ~Platform() = default;

  virtual LoginSession& session() = 0;
  virtual PrivacyPermissions& permissions() = 0;
  virtual DisplayList& displays() = 0;
  virtual ConsoleLock& console() = 0;
  virtual PowerControl& power() = 0;
  virtual WindowList& windows() = 0;
  virtual ScreenCapture& capture() = 0;
  virtual FocusProbe& focus() = 0;
  virtual InputSink& input() = 0;
  virtual InputWatchSource& inputWatch() = 0;
  virtual PointerSource& pointer() = 0;
  virtual Accessibility& accessibility() = 0;
  // Throws std::runtime_error when the chosen audio backend cannot be had.
  virtual AudioSystem& audio() = 0;
  virtual Pasteboard& pasteboard() = 0;
  virtual EscapeKeyTap& escapeTap() = 0;
  virtual BorderOverlay& border() = 0;

  // The backend in use. Throws std::logic_error when none was chosen yet.
  static std::shared_ptr<Platform> current();
  // Makes `platform` the backend in use (tests swap in their own desktop); null clears it.
  static void setCurrent(std::shared_ptr<Platform> platform);

  using Factory = std::function<std::shared_ptr<Platform>()>;
  // Makes a backend choosable by name. The program registers the backends it links.
  static void registerBackend(std::string name, Factory factory);
  // Builds the backend named `name` (empty: "virtual") and makes it current. Throws
  // PlatformError for an unknown name and whatever the backend's factory throws.
  static std::shared_ptr<Platform> select(std::string_view name);
  // select() with the value of KELO_PLATFORM.
  static std::shared_ptr<Platform> selectFromEnvironment();

  // How a backend whose display went away for good ends the process, from whichever thread
  // found the loss: the first caller logs `line` and runs the hook below (unset: the process
  // ends with status 1). Every later caller waits for that end, as the thread that found the
  // loss cannot go back to what it was doing.
  [[noreturn]] static void displayLost(const std::string& line);
  // Ends the process after a lost display; it must not return. Start-up sets it before it
  // selects a backend.
  static void setOnDisplayLost(std::function<void()> hook);
};

}  // namespace kelo::platform
