#include "platform/virtual/VirtualDesktop.h"

namespace kelo::platform {

VirtualDesktop::VirtualDesktop(const VirtualScene& scene) : input_(Clock::real(), scene.inputRecording) {
  input_.setSecureKeyTarget([this](const KeyEvent& event) { return console_.keyTyped(event); });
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
}

void VirtualDesktop::registerBackend() {
  Platform::registerBackend("virtual", [] {
    return std::make_shared<VirtualDesktop>(VirtualScene::fromEnvironment());
  });
}

}  // namespace kelo::platform
