#include "server/remote/RemoteAccess.h"

namespace kelo {
namespace {

std::mutex currentMutex;
std::shared_ptr<RemoteAccess> running;

}  // namespace

std::shared_ptr<RemoteAccess> RemoteAccess::current() {
  std::lock_guard guard(currentMutex);
  return running;
}

void RemoteAccess::setCurrent(std::shared_ptr<RemoteAccess> access) {
  std::lock_guard guard(currentMutex);
  running = std::move(access);
}

}  // namespace kelo
