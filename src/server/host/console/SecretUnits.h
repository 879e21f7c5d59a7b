#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelo {

// A secret as UTF-16 code units in a heap buffer of its own, zeroed over its whole capacity
// (with a zeroing the compiler cannot drop) whenever it is wiped or goes away. Never copied;
// a move leaves the source empty.
class SecretUnits {
 public:
  explicit SecretUnits(size_t capacity);
  ~SecretUnits();
  SecretUnits(SecretUnits&& other) noexcept;
  SecretUnits& operator=(SecretUnits&& other) noexcept;
  SecretUnits(const SecretUnits&) = delete;
  SecretUnits& operator=(const SecretUnits&) = delete;

  // False when the buffer is full.
  bool append(uint16_t unit);
  const uint16_t* data() const { return storage_; }
  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  bool equals(std::u16string_view units) const;
  // Zeroes the whole capacity; the count becomes 0.
  void wipe();

 private:
  void free();

  uint16_t* storage_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// Zeroes memory that held a secret, in a way that is never optimised away.
void wipeSecret(void* data, size_t size);

}  // namespace kelo
