#pragma once

#include "platform/ConsoleLock.h"
#include "platform/LoginSession.h"
#include "platform/PowerControl.h"
#include "platform/PrivacyPermissions.h"
#include "platform/x11/X11Connection.h"

namespace kelo::platform {

// What an X session offers of the session services: a reachable X server is a finished
// graphical login; X has no privacy prompts, so both permissions are held; the lock state
// cannot be told; user activity resets the screen saver, which also is what keeps the
// displays awake.
class X11SessionServices final : public LoginSession, public PrivacyPermissions, public ConsoleLock,
                                 public PowerControl {
 public:
  explicit X11SessionServices(const X11Connection& connection) : connection_(connection) {}

  std::optional<SessionRecord> current() const override { return SessionRecord{true}; }

  bool screenRecording() const override { return true; }
  bool accessibility() const override { return true; }
  bool requestScreenRecording() override { return true; }
  bool requestAccessibility() override { return true; }

  std::optional<bool> locked() const override { return std::nullopt; }
  Subscription onChange(std::function<void()>) override { return Subscription(); }

  bool displayAsleep() const override;
  void declareUserActivity(std::string_view reason) override;
  SleepAssertion preventDisplaySleep(std::string_view reason) override;

 private:
  const X11Connection& connection_;
};

}  // namespace kelo::platform
