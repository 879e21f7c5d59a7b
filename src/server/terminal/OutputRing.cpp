#include "server/terminal/OutputRing.h"

#include <algorithm>
#include <cstring>

namespace kelo {

OutputRing::OutputRing(size_t capacity) : bytes_(capacity) {}

void OutputRing::append(std::string_view bytes) {
  total_ += bytes.size();
  size_t capacity = bytes_.size();
  if (bytes.size() >= capacity) {
    std::memcpy(bytes_.data(), bytes.data() + bytes.size() - capacity, capacity);
    start_ = 0;
    size_ = capacity;
    return;
  }
  size_t end = (start_ + size_) % capacity;
  size_t first = std::min(bytes.size(), capacity - end);
  std::memcpy(bytes_.data() + end, bytes.data(), first);
  std::memcpy(bytes_.data(), bytes.data() + first, bytes.size() - first);
  size_t grown = size_ + bytes.size();
  if (grown > capacity) {
    start_ = (start_ + grown - capacity) % capacity;
    size_ = capacity;
  } else {
    size_ = grown;
  }
}

std::string OutputRing::last(size_t count) const {
  count = std::min(count, size_);
  std::string out(count, '\0');
  size_t capacity = bytes_.size();
  size_t from = (start_ + size_ - count) % capacity;
  size_t first = std::min(count, capacity - from);
  std::memcpy(out.data(), bytes_.data() + from, first);
  std::memcpy(out.data() + first, bytes_.data(), count - first);
  return out;
}

size_t OutputRing::firstLineFeed() const {
  size_t capacity = bytes_.size();
  size_t first = std::min(size_, capacity - start_);
  if (auto* found = static_cast<const char*>(std::memchr(bytes_.data() + start_, '\n', first))) {
    return static_cast<size_t>(found - (bytes_.data() + start_));
  }
  if (auto* found = static_cast<const char*>(std::memchr(bytes_.data(), '\n', size_ - first))) {
    return first + static_cast<size_t>(found - bytes_.data());
  }
  return size_;
}

}  // namespace kelo
