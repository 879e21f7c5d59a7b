#include "server/host/state/ScreenPermissions.h"

#include "platform/Platform.h"

namespace kelo {

bool ScreenPermissions::screenRecording() {
  return platform::Platform::current()->permissions().screenRecording();
}

bool ScreenPermissions::accessibility() {
  return platform::Platform::current()->permissions().accessibility();
}

bool ScreenPermissions::requestScreenRecording() {
  return platform::Platform::current()->permissions().requestScreenRecording();
}

bool ScreenPermissions::requestAccessibility() {
  return platform::Platform::current()->permissions().requestAccessibility();
}

void ScreenPermissions::requestAll() {
  requestScreenRecording();
  requestAccessibility();
}

}  // namespace kelo
