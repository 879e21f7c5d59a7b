#include "platform/virtual/screen/VirtualDisplays.h"

namespace kelo::platform {

VirtualDisplays::VirtualDisplays(std::vector<DisplayInfo> displays)
    : displays_(std::move(displays)) {}

std::vector<DisplayInfo> VirtualDisplays::active() const {
  std::lock_guard lock(mutex_);
  std::vector<DisplayInfo> out;
  for (const auto& display : displays_) {
    if (display.width > 0 && display.height > 0) out.push_back(display);
  }
  return out;
}

uint32_t VirtualDisplays::mainDisplay() const {
  std::lock_guard lock(mutex_);
  for (const auto& display : displays_) {
    if (display.main) return display.id;
  }
  return displays_.empty() ? 0 : displays_.front().id;
}

void VirtualDisplays::setDisplays(std::vector<DisplayInfo> displays) {
  std::function<void()> onChange;
  {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
    onChange = onChange_;
  }
  if (onChange) onChange();
}

void VirtualDisplays::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

void VirtualDisplays::wakeAll() {
  std::lock_guard lock(mutex_);
  for (auto& display : displays_) display.asleep = false;
}

bool VirtualDisplays::mainAsleep() const {
  std::lock_guard lock(mutex_);
  for (const auto& display : displays_) {
    if (display.main) return display.asleep;
  }
  return !displays_.empty() && displays_.front().asleep;
}

}  // namespace kelo::platform
