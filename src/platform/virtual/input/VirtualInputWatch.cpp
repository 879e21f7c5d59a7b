#include "platform/virtual/input/VirtualInputWatch.h"

namespace kelo::platform {

bool VirtualInputWatch::install(Handler handler) {
  std::lock_guard lock(mutex_);
  if (refuse_) return false;
  handler_ = std::move(handler);
  return true;
}

void VirtualInputWatch::remove() {
  std::lock_guard delivery(delivery_);
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

bool VirtualInputWatch::installed() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

std::optional<InputApp> VirtualInputWatch::application(int32_t pid) const {
  std::lock_guard lock(mutex_);
  auto found = apps_.find(pid);
  if (found == apps_.end()) return std::nullopt;
  return found->second;
}

void VirtualInputWatch::inject(int type, int64_t sourcePid) {
  std::lock_guard delivery(delivery_);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(LocalInputEvent{type, sourcePid});
}

void VirtualInputWatch::setApplication(int32_t pid, InputApp app) {
  std::lock_guard lock(mutex_);
  apps_[pid] = std::move(app);
}

void VirtualInputWatch::setRefuse(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

}  // namespace kelo::platform
