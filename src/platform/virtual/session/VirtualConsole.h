#pragma once

#include "platform/ConsoleLock.h"
#include "platform/InputSink.h"

#include <map>
#include <mutex>
#include <string>

namespace kelo::platform {

class VirtualConsole final : public ConsoleLock {
 public:
  explicit VirtualConsole(std::optional<bool> locked = false) : locked_(locked) {}
  ~VirtualConsole() override;

  std::optional<bool> locked() const override;
  Subscription onChange(std::function<void()> changed) override;

  bool onConsole() const override;
  std::optional<FailedLogins> failedLogins() const override;
  bool lockImmediately() override;

  // Notifies the subscribers on the calling thread when the state changed.
  void setLocked(std::optional<bool> locked);
  void setOnConsole(bool onConsole);
  // The password the lock screen takes; none: no typed password unlocks it.
  void setPassword(std::optional<std::u16string> password);
  // The lock screen as a key target: while locked it takes the typed characters, and Return
  // unlocks with the right password or counts a failed login. False when not locked (the key
  // goes to the desktop).
  bool keyTyped(const KeyEvent& event);

 private:
  mutable std::mutex mutex_;
  std::optional<bool> locked_;
  bool onConsole_ = true;
  std::optional<std::u16string> password_;
  std::u16string entry_;  // what was typed on the lock screen since the last Return
  FailedLogins failed_;
  // Held while subscribers run, so that dropping a subscription waits for a running callback.
  std::mutex notifyMutex_;
  std::map<uint64_t, std::function<void()>> subscribers_;  // guarded by notifyMutex_
  uint64_t nextId_ = 1;                                    // guarded by notifyMutex_
};

}  // namespace kelo::platform
