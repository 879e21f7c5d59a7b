#include "platform/Platform.h"

#include "base/Log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kelo::platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Platform> current;
  std::map<std::string, Platform::Factory, std::less<>> factories;
  std::function<void()> onDisplayLost;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may ask during exit
  return *r;
}

}  // namespace

const char* displayKindName(DisplayKind kind) {
  return kind == DisplayKind::builtin ? "builtin" : "external";
}

std::shared_ptr<Platform> Platform::current() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.current) throw std::logic_error("no platform backend was selected");
  return r.current;
}

void Platform::setCurrent(std::shared_ptr<Platform> platform) {
  auto& r = registry();
  std::shared_ptr<Platform> old;
  {
    std::lock_guard lock(r.mutex);
    old = std::exchange(r.current, std::move(platform));
  }
  // `old` goes away outside the lock: a backend's destructor may join its threads.
}

void Platform::registerBackend(std::string name, Factory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.factories[std::move(name)] = std::move(factory);
}

std::shared_ptr<Platform> Platform::select(std::string_view name) {
  if (name.empty()) name = "virtual";
  Factory factory;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.factories.find(name);
    if (found == r.factories.end()) {
      throw PlatformError("unknown platform backend \"" + std::string(name) + "\" (KELO_PLATFORM)");
    }
    factory = found->second;
  }
  auto platform = factory();
  setCurrent(platform);
  return platform;
}

std::shared_ptr<Platform> Platform::selectFromEnvironment() {
  const char* name = std::getenv("KELO_PLATFORM");
  return select(name ? name : "");
}

void Platform::setOnDisplayLost(std::function<void()> hook) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.onDisplayLost = std::move(hook);
}

void Platform::displayLost(const std::string& line) {
  static std::atomic<bool> claimed{false};
  if (!claimed.exchange(true)) {
    log(line);
    std::function<void()> hook;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      hook = r.onDisplayLost;
    }
    if (hook) hook();
    ::_exit(1);
  }
  while (true) ::pause();
}

}  // namespace kelo::platform
