#pragma once

#include "platform/BGRAPicture.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace kelo::platform {

// The pixel buffers of one capture stream, reused once every picture made from them is gone.
// A 1080p picture is 8 MB: made afresh each time, it is a mapping of its own that the kernel
// zeroes and faults in page by page, then unmaps again (stopping every thread of the process
// to drop its pages), sixty times a second. One thread takes pictures; readers on any thread
// may hold them as long as they like.
class BGRAPicturePool {
 public:
  explicit BGRAPicturePool(size_t capacity = 4) : capacity_(capacity) {}

  // A width × height picture whose bytes are left from an earlier picture: the caller writes
  // every pixel. Past `capacity` pictures held at once, the next are made afresh and not kept.
  BGRAPicture take(int width, int height);

  size_t kept() const { return buffers_.size(); }

 private:
  size_t capacity_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers_;
};

}  // namespace kelo::platform
