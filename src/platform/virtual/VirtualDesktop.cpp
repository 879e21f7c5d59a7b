#include "platform/virtual/VirtualDesktop.h"

namespace kelo::platform {

VirtualDesktop::VirtualDesktop(const VirtualScene& scene) { apply(scene); }

void VirtualDesktop::apply(const VirtualScene& scene) {
  session_.setLoggedIn(scene.loggedIn);
  permissions_.setScreenRecording(scene.screenRecording);
  permissions_.setAccessibility(scene.accessibility);
  displays_.setDisplays(scene.displays);
  console_.setLocked(scene.consoleLocked);
  windows_.setApps(scene.apps);
  windows_.setWindows(scene.windows);
  windows_.setFocusedPid(scene.focusedPid);
  capture_.setNativeFilters(scene.nativeFilter);
}

void VirtualDesktop::registerBackend() {
  Platform::registerBackend("virtual", [] {
    return std::make_shared<VirtualDesktop>(VirtualScene::fromEnvironment());
  });
}

}  // namespace kelo::platform
