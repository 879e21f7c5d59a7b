#include "platform/virtual/session/VirtualPermissions.h"

namespace kelo::platform {

VirtualPermissions::VirtualPermissions(bool screenRecording, bool accessibility)
    : screenRecording_(screenRecording), accessibility_(accessibility) {}

bool VirtualPermissions::screenRecording() const {
  std::lock_guard lock(mutex_);
  return screenRecording_;
}

bool VirtualPermissions::accessibility() const {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

bool VirtualPermissions::requestScreenRecording() {
  std::lock_guard lock(mutex_);
  ++requests_.screenRecording;
  if (grantOnRequest_) screenRecording_ = true;
  return screenRecording_;
}

bool VirtualPermissions::requestAccessibility() {
  std::lock_guard lock(mutex_);
  ++requests_.accessibility;
  if (grantOnRequest_) accessibility_ = true;
  return accessibility_;
}

void VirtualPermissions::setScreenRecording(bool granted) {
  std::lock_guard lock(mutex_);
  screenRecording_ = granted;
}

void VirtualPermissions::setAccessibility(bool granted) {
  std::lock_guard lock(mutex_);
  accessibility_ = granted;
}

void VirtualPermissions::setGrantOnRequest(bool grant) {
  std::lock_guard lock(mutex_);
  grantOnRequest_ = grant;
}

VirtualPermissions::Requests VirtualPermissions::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace kelo::platform
