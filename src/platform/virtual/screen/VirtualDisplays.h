#pragma once

#include "platform/DisplayList.h"

#include <functional>
#include <mutex>

namespace kelo::platform {

class VirtualDisplays final : public DisplayList {
 public:
  explicit VirtualDisplays(std::vector<DisplayInfo> displays = {});

  std::vector<DisplayInfo> active() const override;
  uint32_t mainDisplay() const override;

  void setDisplays(std::vector<DisplayInfo> displays);
  void wakeAll();
  // Whether the main display sleeps (false without displays).
  bool mainAsleep() const;
  // Told after every setDisplays, under no lock (the border follows the displays).
  void setOnChange(std::function<void()> onChange);

 private:
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  std::function<void()> onChange_;
};

}  // namespace kelo::platform
