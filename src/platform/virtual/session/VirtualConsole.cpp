#include "platform/virtual/session/VirtualConsole.h"

#include <string.h>

namespace kelo::platform {

namespace {

// The lock screen's buffers hold a password: zero them before their memory goes back.
void wipe(std::u16string& units) {
  if (!units.empty()) explicit_bzero(units.data(), units.size() * sizeof(char16_t));
  units.clear();
}

}  // namespace

std::optional<bool> VirtualConsole::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

Subscription VirtualConsole::onChange(std::function<void()> changed) {
  std::lock_guard lock(notifyMutex_);
  uint64_t id = nextId_++;
  subscribers_.emplace(id, std::move(changed));
  return Subscription([this, id] {
    std::lock_guard lock(notifyMutex_);
    subscribers_.erase(id);
  });
}

void VirtualConsole::setLocked(std::optional<bool> locked) {
  {
    std::lock_guard lock(mutex_);
    if (locked_ == locked) return;
    locked_ = locked;
    wipe(entry_);
  }
  std::lock_guard lock(notifyMutex_);
  for (auto& [id, changed] : subscribers_) changed();
}


VirtualConsole::~VirtualConsole() {
  wipe(entry_);
  if (password_) wipe(*password_);
}

bool VirtualConsole::onConsole() const {
  std::lock_guard lock(mutex_);
  return onConsole_;
}

std::optional<ConsoleLock::FailedLogins> VirtualConsole::failedLogins() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool VirtualConsole::lockImmediately() {
  setLocked(true);
  return true;
}

void VirtualConsole::setOnConsole(bool onConsole) {
  std::lock_guard lock(mutex_);
  onConsole_ = onConsole;
}

void VirtualConsole::setPassword(std::optional<std::u16string> password) {
  std::lock_guard lock(mutex_);
  if (password_) wipe(*password_);
  password_ = std::move(password);
}

bool VirtualConsole::keyTyped(const KeyEvent& event) {
  constexpr uint16_t returnKey = 36;
  bool unlocked = false;
  {
    std::lock_guard lock(mutex_);
    if (locked_ != true) return false;
    if (!event.down) return true;
    if (!event.text.empty()) {
      entry_ += event.text;
      return true;
    }
    if (event.keyCode != returnKey) return true;
    if (password_ && entry_ == *password_) {
      locked_ = false;
      unlocked = true;
    } else {
      ++failed_.count;
      failed_.timestamp += 1;
    }
    wipe(entry_);
  }
  if (unlocked) {
    std::lock_guard lock(notifyMutex_);
    for (auto& [id, changed] : subscribers_) changed();
  }
  return true;
}

}  // namespace kelo::platform
