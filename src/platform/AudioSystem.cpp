#include "platform/AudioSystem.h"

#include "base/system/PrivateFile.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace kelo::platform {

std::optional<uid_t> parseStatusEffectiveUid(std::string_view status) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields{std::string(line.substr(4))};
    long long real = -1, effective = -1;
    if (!(fields >> real >> effective)) return std::nullopt;
    if (effective < 0 || effective > static_cast<long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

std::optional<uid_t> procEffectiveUid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  try {
    return parseStatusEffectiveUid(readFile("/proc/" + std::to_string(pid) + "/status"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, AudioBackends::Factory, std::less<>> factories;
};

Registry& registry() {
  static Registry* r = new Registry();  // read by threads during exit
  return *r;
}

}  // namespace

void AudioBackends::registerBackend(std::string name, Factory factory) {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  r.factories[std::move(name)] = std::move(factory);
}

std::shared_ptr<AudioSystem> AudioBackends::make(std::string_view name) {
  Factory factory;
  {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    auto found = r.factories.find(name);
    if (found == r.factories.end()) {
      throw std::runtime_error("unknown audio backend \"" + std::string(name) + "\" (KELO_AUDIO_BACKEND)");
    }
    factory = found->second;
  }
  return factory();
}

std::string AudioBackends::chosen(std::string_view desktopDefault) {
  const char* value = std::getenv("KELO_AUDIO_BACKEND");
  if (value && *value) return value;
  return std::string(desktopDefault);
}

AudioSystem& AudioBackendSlot::get() {
  std::lock_guard lock(lock_);
  if (!system_) system_ = AudioBackends::make(AudioBackends::chosen(default_));
  return *system_;
}

}  // namespace kelo::platform
