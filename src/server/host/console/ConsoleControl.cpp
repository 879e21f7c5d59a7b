#include "server/host/console/ConsoleControl.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "server/host/console/ConsoleWatcher.h"
#include "server/host/http/HTTPError.h"
#include "server/host/state/ScreenHost.h"
#include "server/input/Input.h"
#include "server/input/Keys.h"

#include <algorithm>
#include <cstdio>

namespace kelo {

namespace {

// One lock or unlock at a time in the whole process.
std::mutex& busy() {
  static std::mutex lock;
  return lock;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

constexpr uint16_t returnKey = 36;
constexpr uint64_t controlCommand = 0x140000;

void postKey(platform::Platform& platform, uint16_t code, bool down, uint64_t flags) {
  platform::KeyEvent event;
  event.keyCode = code;
  event.down = down;
  event.flags = flags;
  platform.input().postKey(event, platform::InputTap::hid);
}

}  // namespace

ConsoleSystem ConsoleSystem::live(Clock& clock) {
  auto platform = platform::Platform::current();
  ConsoleSystem s;
  s.onConsole = [platform] { return platform->console().onConsole(); };
  s.locked = [platform] { return platform->console().locked(); };
  s.displayAsleep = [platform] { return platform->power().displayAsleep(); };
  s.wake = [platform] { platform->power().declareUserActivity(ScreenHost::logName() + " console unlock"); };
  s.canPostInput = [platform] { return platform->permissions().accessibility(); };
  s.sleep = [&clock](double seconds) { clock.sleepFor(std::max(seconds, 0.0)); };
  s.now = [&clock] { return clock.now(); };
  s.clickLockScreen = [platform, sleep = s.sleep] {
    auto& displays = platform->displays();
    InputDisplay main{displays.mainDisplay()};
    for (const auto& [id, bounds] : platform->windows().displayBounds()) {
      if (id == main.id) main = InputDisplay{id, bounds.x, bounds.y, bounds.width, bounds.height};
    }
    auto point = Input::globalPoint(main, 0.5, 0.35);
    auto post = [&](platform::MouseKind kind) {
      platform::MouseEvent event;
      event.kind = kind;
      event.point = point;
      platform->input().postMouse(event, platform::InputTap::hid);
    };
    post(platform::MouseKind::moved);
    sleep(0.010);
    post(platform::MouseKind::leftDown);
    sleep(0.015);
    post(platform::MouseKind::leftUp);
  };
  s.typeCharacter = [platform](const uint16_t* units, size_t count) {
    platform::KeyEvent event;
    event.text.assign(units, units + count);
    platform->input().postKey(event, platform::InputTap::hid);
    event.down = false;
    platform->input().postKey(event, platform::InputTap::hid);
    wipeSecret(event.text.data(), event.text.size() * sizeof(char16_t));
  };
  s.pressReturn = [platform, sleep = s.sleep] {
    postKey(*platform, returnKey, true, 0);
    sleep(0.005);
    postKey(*platform, returnKey, false, 0);
    sleep(0.005);
  };
  s.failedLogins = [platform] { return platform->console().failedLogins(); };
  s.lockImmediately = [platform] { return platform->console().lockImmediately(); };
  s.pressLockKeys = [platform, sleep = s.sleep] {
    uint16_t q = Keys::lookup("q").value_or(12);
    postKey(*platform, q, true, controlCommand);
    sleep(0.005);
    postKey(*platform, q, false, controlCommand);
    sleep(0.005);
  };
  return s;
}

Json ConsoleControl::Result::json(const char* key) const {
  switch (kind) {
    case Kind::done:
      return Json{{"ok", true}, {key, true}};
    case Kind::already:
      return Json{{"ok", true}, {key, true}, {"already", true}};
    case Kind::failed:
      break;
  }
  return Json{{"ok", false}, {key, false}, {"reason", reason}};
}

ConsoleControl::ConsoleControl(ConsoleSystem system, std::function<void(ConsoleState)> settled)
    : system_(std::move(system)), settled_(std::move(settled)) {}

ConsoleControl::ConsoleControl(ConsoleSystem system)
    : ConsoleControl(std::move(system), [](ConsoleState state) {
        if (auto watcher = ConsoleWatcher::current()) watcher->force(state);
      }) {}

ConsoleControl::Result ConsoleControl::unlock(SecretUnits password) {
  std::lock_guard guard(busy());
  // Wiped on every way out, thrown errors included.
  struct Wipe {
    SecretUnits& units;
    ~Wipe() { units.wipe(); }
  } wipe{password};

  const double start = system_.now();
  if (!system_.onConsole()) return Result::failed("not-console");
  auto locked = system_.locked();
  if (!locked) return Result::failed("not-console");
  if (!*locked) return Result::already();
  if (!system_.canPostInput()) {
    throw HTTPError(403, "Accessibility permission is not granted to " + ScreenHost::appName());
  }
  const auto baseline = system_.failedLogins();

  bool asleep = system_.displayAsleep();
  system_.wake();
  if (asleep) {
    const double t0 = system_.now();
    while (system_.displayAsleep()) {
      if (system_.now() >= t0 + 3) {
        log("console: unlock: the display did not wake in 3 s; nothing typed");
        return Result::failed("display-asleep");
      }
      system_.sleep(0.1);
    }
    system_.sleep(0.5);
  }
  if (system_.locked() != true) return unlockedMeanwhile(0);

  system_.clickLockScreen();
  system_.sleep(1.3);

  const uint16_t* units = password.data();
  const size_t count = password.count();
  size_t typed = 0;
  for (size_t i = 0; i < count;) {
    size_t width = 1;
    if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      width = 2;
    }
    if (system_.locked() != true) return unlockedMeanwhile(typed);
    system_.typeCharacter(units + i, width);
    system_.sleep(0.02);
    i += width;
    ++typed;
  }
  locked = system_.locked();
  if (!locked) return Result::failed("not-console");
  if (!*locked) return unlockedMeanwhile(typed);
  system_.pressReturn();

  const double t1 = system_.now();
  for (;;) {
    system_.sleep(0.1);
    if (system_.locked() == false) {
      log("console: unlocked in " + seconds(system_.now() - start) + " s");
      settled_(ConsoleState{false});
      return Result::done();
    }
    auto current = system_.failedLogins();
    if (baseline && current && *baseline != *current) {
      log("console: unlock: wrong password (the failed-login count moved); not retried");
      return Result::failed("wrong-password");
    }
    if (system_.now() >= t1 + 5) {
      auto last = system_.failedLogins();
      std::string reason = baseline && last ? "timeout" : "wrong-password";
      log("console: unlock: still locked after 5 s (" + reason + "); not retried");
      return Result::failed(reason);
    }
  }
}

ConsoleControl::Result ConsoleControl::unlockedMeanwhile(size_t typed) {
  if (system_.locked() == false) {
    log("console: unlock: unlocked meanwhile, stopped (" + std::to_string(typed) + " character(s) in, no Return)");
    settled_(ConsoleState{false});
    return Result::already();
  }
  return Result::failed("not-console");
}

ConsoleControl::Result ConsoleControl::lock() {
  std::lock_guard guard(busy());
  const double start = system_.now();
  if (!system_.onConsole()) return Result::failed("not-console");
  auto locked = system_.locked();
  if (!locked) return Result::failed("not-console");
  if (*locked) return Result::already();

  bool keysUsed = false;
  if (!system_.lockImmediately()) {
    if (!system_.canPostInput()) return Result::failed("no-permission");
    system_.pressLockKeys();
    keysUsed = true;
  }
  for (;;) {
    system_.sleep(0.1);
    if (system_.locked() == true) {
      log("console: locked in " + seconds(system_.now() - start) + " s" + (keysUsed ? " (Ctrl+Cmd+Q)" : ""));
      settled_(ConsoleState{true});
      return Result::done();
    }
    if (!keysUsed && system_.now() - start >= 1 && system_.canPostInput()) {
      log("console: lock: SACLockScreenImmediate did not lock; Ctrl+Cmd+Q");
      system_.pressLockKeys();
      keysUsed = true;
    }
    if (system_.now() >= start + 3) {
      log("console: lock: still unlocked after 3 s");
      return Result::failed("timeout");
    }
  }
}

}  // namespace kelo
