#include "server/video/ExternalDisplays.h"

namespace kelo {

ExternalDisplays& ExternalDisplays::shared() {
  static ExternalDisplays* registry = new ExternalDisplays();  // read by threads at exit
  return *registry;
}

std::shared_ptr<ExternalDisplay> ExternalDisplays::find(std::optional<int64_t> number) const {
  if (!number) return nullptr;
  std::lock_guard lock(lock_);
  for (const auto& display : displays_) {
    if (static_cast<int64_t>(display->id()) == *number) return display;
  }
  return nullptr;
}

}  // namespace kelo
