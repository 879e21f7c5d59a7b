#include "server/remote/LinkStatus.h"

#include <mutex>

namespace kelo::LinkStatus {

namespace {
std::mutex slotLock;
Provider slot;
}  // namespace

void setCurrent(Provider provider) {
  std::lock_guard lock(slotLock);
  slot = std::move(provider);
}

std::optional<Json> current() {
  Provider provider;
  {
    std::lock_guard lock(slotLock);
    provider = slot;
  }
  return provider ? provider() : std::nullopt;
}

}  // namespace kelo::LinkStatus
