#include "platform/virtual/VirtualDesktop.h"

namespace kelo::platform {

VirtualDesktop::VirtualDesktop(const VirtualScene& scene) : input_(Clock::real(), scene.inputRecording) {
  input_.setSecureKeyTarget([this](const KeyEvent& event) { return console_.keyTyped(event); });
  input_.setKeyTap([this](const KeyEvent& event) { return escapeTap_.posted(event); });
  displays_.setOnChange([this] { border_.displaysChanged(); });
  input_.setPointerMoved([this](GlobalPoint point) { pointer_.setLocation(PointerLocation{point.x, point.y}); });
  apply(scene);
}

void VirtualDesktop::apply(const VirtualScene& scene) {
  session_.setLoggedIn(scene.loggedIn);
  permissions_.setScreenRecording(scene.screenRecording);
  permissions_.setAccessibility(scene.accessibility);
  displays_.setDisplays(scene.displays);
  console_.setLocked(scene.consoleLocked);
  console_.setOnConsole(scene.onConsole);
  console_.setPassword(scene.consolePassword);
  windows_.setApps(scene.apps);
  windows_.setWindows(scene.windows);
  windows_.setFocusedPid(scene.focusedPid);
  windows_.setFocusedElement(scene.focusedElement);
  capture_.setNativeFilters(scene.nativeFilter);
  capture_.setMotion(scene.motion);
  if (scene.pasteboard) pasteboard_.setItems(*scene.pasteboard);
  audio_.setScene(scene.audio);
}

AudioSystem& VirtualDesktop::audio() {
  // KELO_AUDIO_BACKEND=pulse lets the virtual desktop hear a real sound server.
  if (AudioBackends::chosen("virtual") == "virtual") return audio_;
  return otherAudio_.get();
}

void VirtualDesktop::registerBackend() {
  Platform::registerBackend("virtual", [] {
    return std::make_shared<VirtualDesktop>(VirtualScene::fromEnvironment());
  });
  AudioBackends::registerBackend("virtual", [] {
    auto audio = std::make_shared<VirtualAudio>();
    audio->setScene(VirtualScene::fromEnvironment().audio);
    return audio;
  });
}

}  // namespace kelo::platform
