#include "server/desktop/automation/Automation.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "server/desktop/automation/AutomationOverlay.h"
#include "server/host/state/ScreenStateTracker.h"

#include <unistd.h>

namespace kelo {

bool EscapeTap::install(std::function<void()> onEscape) {
  {
    std::lock_guard guard(lock_);
    if (installed_) return true;
    onEscape_ = std::move(onEscape);
  }
  const auto me = static_cast<int64_t>(::getpid());
  auto platform = platform::Platform::current();
  bool made = platform->escapeTap().install([this, me](const platform::TappedKey& key) {
    if (key.keyCode != escapeKeyCode || (key.flags & modifierMask) != 0 || key.sourcePid == me) {
      return platform::TapVerdict::pass;
    }
    std::function<void()> onEscape;
    {
      std::lock_guard guard(lock_);
      onEscape = onEscape_;
    }
    if (!onEscape) return platform::TapVerdict::pass;
    onEscape();
    return platform::TapVerdict::swallow;
  });
  std::lock_guard guard(lock_);
  installed_ = made;
  if (made) {
    platform_ = std::move(platform);
  } else {
    onEscape_ = nullptr;
    refusal_ = platform->escapeTap().refusal();
  }
  return made;
}

std::string EscapeTap::refusal() const {
  std::lock_guard guard(lock_);
  return refusal_;
}

void EscapeTap::remove() {
  std::shared_ptr<platform::Platform> platform;
  {
    std::lock_guard guard(lock_);
    if (!installed_) return;
    installed_ = false;
    onEscape_ = nullptr;
    platform = std::move(platform_);
  }
  // The tap goes from the desktop it was installed on.
  platform->escapeTap().remove();
}

Automation& Automation::shared() {
  // Never destroyed: a tap may still answer while the process exits.
  static auto* automation = new Automation();
  return *automation;
}

Automation::Automation() : escapes_("kelo-desk escape") {}

AutomationCore Automation::core() const {
  std::lock_guard guard(lock_);
  return core_;
}

AutomationCore Automation::set(bool active, const std::string& label) {
  std::lock_guard effects(effectsLock_);
  std::vector<AutomationEffect> todo;
  {
    std::lock_guard guard(lock_);
    todo = core_.set(active, label);
  }
  std::string line = "automation: ";
  line += active ? "active" + (label.empty() ? std::string() : " (" + label + ")") : "inactive";
  if (todo.empty()) line += " (unchanged)";
  log(line);
  run(todo);
  return core();
}

void Automation::settle() {
  escapes_.sync([] {});
  AutomationOverlay::shared().settle();
}

void Automation::escapePressed() {
  // The tap thread only hands the stop on; it must not wait for the effects.
  escapes_.async([this] {
    std::lock_guard effects(effectsLock_);
    std::vector<AutomationEffect> todo;
    {
      std::lock_guard guard(lock_);
      todo = core_.escape();
    }
    if (todo.empty()) return;
    log("automation: Esc pressed, stopping");
    run(todo);
  });
}

void Automation::run(const std::vector<AutomationEffect>& effects) {
  for (auto effect : effects) {
    switch (effect) {
      case AutomationEffect::installTap: {
        bool made = tap_.install([this] { escapePressed(); });
        if (!made) log("automation: no Escape tap (" + tap_.refusal() + ")");
        std::lock_guard guard(lock_);
        core_.esc = made && core_.active;
        break;
      }
      case AutomationEffect::removeTap:
        tap_.remove();
        break;
      case AutomationEffect::showBorder: {
        std::string text;
        bool chinese = AutomationOverlayGeometry::prefersChinese();
        {
          std::lock_guard guard(lock_);
          text = AutomationOverlayGeometry::capsuleText(core_.label, core_.esc, chinese);
        }
        AutomationOverlay::shared().show(text, chinese);
        break;
      }
      case AutomationEffect::hideBorder:
        AutomationOverlay::shared().hide();
        break;
      case AutomationEffect::emitAbort:
        if (auto tracker = ScreenStateTracker::current()) {
          tracker->post(abortLine);
        } else {
          log("automation: no /events to tell about the Esc");
        }
        break;
    }
  }
}

}  // namespace kelo
