#include "platform/BGRAPicturePool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kelo::platform {

// The unused buffers. A picture's last reference puts its buffer back under the lock, so a
// reader's last look at the pixels comes before the next picture's writes into them.
struct BGRAPicturePool::Shelf {
  std::mutex lock;
  size_t capacity = 0;
  size_t bytes = 0;  // of the buffers now handed out
  bool open = true;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;

  void put(std::vector<uint8_t>* buffer) {
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    std::lock_guard guard(lock);
    if (open && owned->size() == bytes && buffers.size() < capacity) buffers.push_back(std::move(owned));
  }
};

BGRAPicturePool::BGRAPicturePool(size_t capacity) : shelf_(std::make_shared<Shelf>()) { shelf_->capacity = capacity; }

BGRAPicturePool::~BGRAPicturePool() {
  std::vector<std::unique_ptr<std::vector<uint8_t>>> unused;
  std::lock_guard guard(shelf_->lock);
  shelf_->open = false;
  unused.swap(shelf_->buffers);
}

BGRAPicture BGRAPicturePool::take(int width, int height) {
  BGRAPicture picture;
  picture.width = width;
  picture.height = height;
  picture.bytesPerRow = static_cast<size_t>(std::max(width, 0)) * 4;
  const size_t bytes = picture.bytesPerRow * static_cast<size_t>(std::max(height, 0));
  std::unique_ptr<std::vector<uint8_t>> buffer;
  {
    std::lock_guard guard(shelf_->lock);
    if (shelf_->bytes != bytes) {
      shelf_->buffers.clear();
      shelf_->bytes = bytes;
    }
    if (!shelf_->buffers.empty()) {
      buffer = std::move(shelf_->buffers.back());
      shelf_->buffers.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>(bytes);
  std::weak_ptr<Shelf> weak = shelf_;
  picture.pixels = std::shared_ptr<std::vector<uint8_t>>(buffer.release(), [weak](std::vector<uint8_t>* done) {
    if (auto shelf = weak.lock()) {
      shelf->put(done);
    } else {
      delete done;
    }
  });
  return picture;
}

size_t BGRAPicturePool::idle() const {
  std::lock_guard guard(shelf_->lock);
  return shelf_->buffers.size();
}

}  // namespace kelo::platform
