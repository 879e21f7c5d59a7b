#pragma once

#include "platform/PointerSource.h"

#include <mutex>

namespace kelo::platform {

// The virtual desktop's pointer: tests put it where they like and give it a picture; it starts
// at the origin with no readable cursor picture.
class VirtualPointer final : public PointerSource {
 public:
  std::optional<PointerLocation> location() override;
  std::optional<SystemCursorPicture> cursorPicture() override;

  void setLocation(std::optional<PointerLocation> location);
  // A new picture gets a new serial unless `sameImage` says it is the one shown already.
  void setPicture(std::optional<SystemCursorPicture> picture, bool sameImage = false);

 private:
  mutable std::mutex lock_;
  std::optional<PointerLocation> location_ = PointerLocation{};
  std::optional<SystemCursorPicture> picture_;
  uint64_t serial_ = 0;
};

}  // namespace kelo::platform
