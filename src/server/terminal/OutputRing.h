#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The last `capacity` bytes of a stream, and the count of every byte ever appended.
class OutputRing {
 public:
  explicit OutputRing(size_t capacity);

  void append(std::string_view bytes);
  // Bytes now held: min(total, capacity).
  size_t size() const { return size_; }
  uint64_t total() const { return total_; }
  // The last `count` bytes held (count at most size()).
  std::string last(size_t count) const;
  // The index of the first line feed held, or size() when there is none.
  size_t firstLineFeed() const;

 private:
  std::vector<char> bytes_;
  size_t start_ = 0;
  size_t size_ = 0;
  uint64_t total_ = 0;
};

}  // namespace kelo
