#pragma once

#include "base/async/SerialQueue.h"
#include "platform/Platform.h"
#include "server/desktop/automation/AutomationCore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {

// The keyboard tap that lets a local Esc stop automation mode. Esc with Shift, Control,
// Option or Command held, and an Esc the service posted itself, pass to the applications.
class EscapeTap {
 public:
  static constexpr uint16_t escapeKeyCode = 53;
  static constexpr uint64_t modifierMask = 0x1e0000;

  // False when the platform refused the tap. A tap already installed counts as made.
  bool install(std::function<void()> onEscape);
  // Why the platform refused the last install.
  std::string refusal() const;
  void remove();

 private:
  mutable std::mutex lock_;
  bool installed_ = false;
  std::string refusal_;
  std::function<void()> onEscape_;
  std::shared_ptr<platform::Platform> platform_;
};

// Automation mode of the process: the state, switched by POST /automation and by a local Esc,
// and its effects (the tap, the border, the abort line).
class Automation {
 public:
  static Automation& shared();
  // The bytes of the abort line on the event feed.
  static constexpr const char* abortLine = "{\"type\":\"abort\",\"reason\":\"esc\"}\n";

  // Switches and returns the state after its effects ran.
  AutomationCore set(bool active, const std::string& label);
  AutomationCore core() const;
  // Waits until an Esc already seen has been handled (tests).
  void settle();

 private:
  Automation();
  void escapePressed();
  void run(const std::vector<AutomationEffect>& effects);

  mutable std::mutex lock_;  // guards core_
  // Held across a transition and its effects, so that racing switches and an Esc carry out
  // their effects one after another and tap and border end as the state says.
  std::mutex effectsLock_;
  AutomationCore core_;
  EscapeTap tap_;
  // Where an Esc is handled: the tap's own thread must answer the keyboard at once.
  SerialQueue escapes_;
};

}  // namespace kelo
