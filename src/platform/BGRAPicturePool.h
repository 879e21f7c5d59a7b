#pragma once

#include "platform/BGRAPicture.h"

#include <cstddef>
#include <memory>

namespace kelo::platform {

// The pixel buffers of one capture stream, reused once every picture made from them is gone.
// A 1080p picture is 8 MB: made afresh each time, it is a mapping of its own that the kernel
// zeroes and faults in page by page, then unmaps again (stopping every thread of the process
// to drop its pages), sixty times a second. One thread takes pictures; readers on any thread
// may hold them as long as they like, past the pool's own end too.
class BGRAPicturePool {
 public:
  // `capacity`: how many unused buffers are kept for the next pictures.
  explicit BGRAPicturePool(size_t capacity = 4);
  ~BGRAPicturePool();
  BGRAPicturePool(const BGRAPicturePool&) = delete;
  BGRAPicturePool& operator=(const BGRAPicturePool&) = delete;

  // A width × height picture whose bytes may be left from an earlier picture: the caller
  // writes every pixel.
  BGRAPicture take(int width, int height);

  // Unused buffers kept.
  size_t idle() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace kelo::platform
