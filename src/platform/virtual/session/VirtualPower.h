#pragma once

#include "platform/PowerControl.h"
#include "platform/virtual/screen/VirtualDisplays.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::platform {

// Sleep and wake of the virtual displays: declared user activity wakes every display.
class VirtualPower final : public PowerControl {
 public:
  explicit VirtualPower(VirtualDisplays& displays);

  bool displayAsleep() const override;
  void declareUserActivity(std::string_view reason) override;
  SleepAssertion preventDisplaySleep(std::string_view reason) override;

  // Reasons of the user-activity declarations so far, oldest first.
  std::vector<std::string> activity() const;
  // Sleep assertions held now.
  int heldAssertions() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> activity;
    int held = 0;
  };

  VirtualDisplays& displays_;
  // Shared with the assertions, which may outlive the desktop.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelo::platform
