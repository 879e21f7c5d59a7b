#include "server/host/console/SecretUnits.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kelo {

void wipeSecret(void* data, size_t size) {
  if (data && size > 0) explicit_bzero(data, size);
}

SecretUnits::SecretUnits(size_t capacity) : capacity_(capacity) {
  if (capacity_ == 0) return;
  storage_ = static_cast<uint16_t*>(std::calloc(capacity_, sizeof(uint16_t)));
  if (!storage_) throw std::bad_alloc();
}

SecretUnits::~SecretUnits() { free(); }

SecretUnits::SecretUnits(SecretUnits&& other) noexcept
    : storage_(other.storage_), capacity_(other.capacity_), count_(other.count_) {
  other.storage_ = nullptr;
  other.capacity_ = 0;
  other.count_ = 0;
}

SecretUnits& SecretUnits::operator=(SecretUnits&& other) noexcept {
  if (this != &other) {
    free();
    storage_ = other.storage_;
    capacity_ = other.capacity_;
    count_ = other.count_;
    other.storage_ = nullptr;
    other.capacity_ = 0;
    other.count_ = 0;
  }
  return *this;
}

bool SecretUnits::append(uint16_t unit) {
  if (count_ >= capacity_) return false;
  storage_[count_++] = unit;
  return true;
}

bool SecretUnits::equals(std::u16string_view units) const {
  if (units.size() != count_) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (storage_[i] != static_cast<uint16_t>(units[i])) return false;
  }
  return true;
}

void SecretUnits::wipe() {
  wipeSecret(storage_, capacity_ * sizeof(uint16_t));
  count_ = 0;
}

void SecretUnits::free() {
  wipe();
  std::free(storage_);
  storage_ = nullptr;
  capacity_ = 0;
}

}  // namespace kelo
