#include "platform/virtual/screen/VirtualPointer.h"

namespace kelo::platform {

std::optional<PointerLocation> VirtualPointer::location() {
  std::lock_guard guard(lock_);
  return location_;
}

std::optional<SystemCursorPicture> VirtualPointer::cursorPicture() {
  std::lock_guard guard(lock_);
  return picture_;
}

void VirtualPointer::setLocation(std::optional<PointerLocation> location) {
  std::lock_guard guard(lock_);
  location_ = location;
}

void VirtualPointer::setPicture(std::optional<SystemCursorPicture> picture, bool sameImage) {
  std::lock_guard guard(lock_);
  if (picture) {
    if (!sameImage) serial_ += 1;
    picture->serial = serial_;
  }
  picture_ = std::move(picture);
}

}  // namespace kelo::platform
