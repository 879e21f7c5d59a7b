#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "platform/ConsoleLock.h"
#include "server/host/console/ConsoleState.h"
#include "server/host/console/SecretUnits.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

using FailedLogins = platform::ConsoleLock::FailedLogins;

// Every desktop operation the console flows use, as one value, so tests hand in their own.
struct ConsoleSystem {
  std::function<bool()> onConsole;
  std::function<std::optional<bool>()> locked;
  std::function<bool()> displayAsleep;
  std::function<void()> wake;
  std::function<bool()> canPostInput;
  std::function<void()> clickLockScreen;
  std::function<void(const uint16_t* units, size_t count)> typeCharacter;
  std::function<void()> pressReturn;
  std::function<std::optional<FailedLogins>()> failedLogins;
  std::function<bool()> lockImmediately;
  std::function<void()> pressLockKeys;
  std::function<void(double seconds)> sleep;  // a negative time sleeps 0
  std::function<double()> now;                // monotonic seconds

  // The current platform's console, display and input, on `clock`.
  static ConsoleSystem live(Clock& clock = Clock::real());
};

// Locks the console, or unlocks it by typing the user's password on the lock screen as a
// person would, then watches whether it really changed.
class ConsoleControl {
 public:
  struct Result {
    enum class Kind { done, already, failed } kind = Kind::done;
    std::string reason;  // for failed

    static Result done() { return {Kind::done, {}}; }
    static Result already() { return {Kind::already, {}}; }
    static Result failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
    // {"ok": …, key: …} plus "already" or "reason"; `key` is "unlocked" or "locked".
    Json json(const char* key) const;
    bool operator==(const Result&) const = default;
  };

  ConsoleControl(ConsoleSystem system, std::function<void(ConsoleState)> settled);
  // Settles through the current console watcher's force().
  explicit ConsoleControl(ConsoleSystem system);

  // One attempt; the password is wiped on every way out. Throws HTTPError 403 without the
  // permission to post input. Reasons: "not-console", "display-asleep", "wrong-password",
  // "timeout".
  Result unlock(SecretUnits password);
  // Reasons: "not-console", "no-permission", "timeout".
  Result lock();

 private:
  Result unlockedMeanwhile(size_t typed);

  ConsoleSystem system_;
  std::function<void(ConsoleState)> settled_;
};

}  // namespace kelo
