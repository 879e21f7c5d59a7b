#include "server/audio/stream/AudioClientQueue.h"

namespace kelo {

AudioClientQueue::AudioClientQueue() { items_.reserve(2 * capacity); }

void AudioClientQueue::push(AudioPacket packet) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    ++nextSeq_;
    if (items_.size() - head_ >= static_cast<size_t>(capacity)) {
      ++head_;
      ++dropped_;
    }
    if (head_ >= static_cast<size_t>(capacity)) {
      items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(Item{nextSeq_, std::move(packet)});
  }
  cond_.notify_one();
}

std::vector<AudioClientQueue::Item> AudioClientQueue::popAll(Clock& clock, double deadline) {
  std::unique_lock guard(lock_);
  clock.waitUntil(guard, cond_, deadline, [&] { return items_.size() > head_ || closed_; });
  std::vector<Item> out(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(head_)),
                        std::make_move_iterator(items_.end()));
  items_.clear();
  head_ = 0;
  return out;
}

void AudioClientQueue::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  cond_.notify_all();
}

bool AudioClientQueue::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

int AudioClientQueue::dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

int AudioClientQueue::pending() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(items_.size() - head_);
}

uint64_t AudioClientQueue::nextSeq() const {
  std::lock_guard guard(lock_);
  return nextSeq_;
}

}  // namespace kelo
