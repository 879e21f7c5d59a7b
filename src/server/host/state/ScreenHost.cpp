#include "server/host/state/ScreenHost.h"

#include <mutex>

namespace kelo {

namespace {

struct Statics {
  std::mutex mutex;
  std::optional<std::string> appName;
  ScreenHost::Hook onAudioServiceRestart;
  ScreenHost::Hook onAudioDeaf;
  ScreenHost::ClipboardHook onClipboardReceived;
};

Statics& statics() {
  static Statics* s = new Statics();  // never destroyed: other threads read it during exit
  return *s;
}

}  // namespace

std::string ScreenHost::appName() {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  if (!s.appName) s.appName = bundleName().value_or("Kelo Desk");
  return *s.appName;
}

void ScreenHost::setAppName(std::string name) {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  s.appName = std::move(name);
}

std::optional<std::string> ScreenHost::bundleName() { return std::nullopt; }

std::string ScreenHost::logName() { return Log::name(); }

void ScreenHost::setLogName(std::string name) { Log::setName(std::move(name)); }

void ScreenHost::setLogSink(Log::Sink sink) { Log::setSink(std::move(sink)); }

ScreenHost::Hook ScreenHost::onAudioServiceRestart() {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  return s.onAudioServiceRestart;
}

void ScreenHost::setOnAudioServiceRestart(Hook hook) {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  s.onAudioServiceRestart = std::move(hook);
}

ScreenHost::Hook ScreenHost::onAudioDeaf() {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  return s.onAudioDeaf;
}

void ScreenHost::setOnAudioDeaf(Hook hook) {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  s.onAudioDeaf = std::move(hook);
}

ScreenHost::ClipboardHook ScreenHost::onClipboardReceived() {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  return s.onClipboardReceived;
}

void ScreenHost::setOnClipboardReceived(ClipboardHook hook) {
  auto& s = statics();
  std::lock_guard lock(s.mutex);
  s.onClipboardReceived = std::move(hook);
}

}  // namespace kelo
