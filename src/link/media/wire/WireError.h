#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::wire {

struct WireError {
  enum class Kind { Truncated, BadMarker, WrongChannel, Invalid };
  Kind kind = Kind::Truncated;
  size_t wanted = 0;          // Truncated: bytes the read wanted
  uint8_t nibble = 0;         // BadMarker, WrongChannel
  const char* field = "";     // Invalid: the offending field's name

  static WireError truncated(size_t wanted) { return {Kind::Truncated, wanted, 0, ""}; }
  static WireError bad_marker(uint8_t n) { return {Kind::BadMarker, 0, n, ""}; }
  static WireError wrong_channel(uint8_t n) { return {Kind::WrongChannel, 0, n, ""}; }
  static WireError invalid(const char* f) { return {Kind::Invalid, 0, 0, f}; }
  std::string text() const;
  bool operator==(const WireError& o) const {
    return kind == o.kind && wanted == o.wanted && nibble == o.nibble && std::string(field) == o.field;
  }
};

// A parse result: the value or the error that stopped the parse.
template <class T>
class Parsed {
 public:
  Parsed(T value) : v_(std::move(value)) {}
  Parsed(WireError error) : v_(error) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const WireError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, WireError> v_;
};

// Reads fields in layout order from a datagram; a short read records Truncated.
class Reader {
 public:
  explicit Reader(ByteView data, size_t pos = 0) : d_(data), pos_(pos) {}
  bool need(size_t w) const { return d_.size() - pos_ >= w; }
  size_t left() const { return d_.size() - pos_; }
  size_t pos() const { return pos_; }
  uint8_t u8() { return d_[pos_++]; }
  uint16_t u16() { auto v = get16(&d_[pos_]); pos_ += 2; return v; }
  uint32_t u32() { auto v = get32(&d_[pos_]); pos_ += 4; return v; }
  uint64_t u64() { auto v = get64(&d_[pos_]); pos_ += 8; return v; }
  ByteView take(size_t n) { auto v = d_.subspan(pos_, n); pos_ += n; return v; }

 private:
  ByteView d_;
  size_t pos_;
};

// Byte 0 of every media datagram: present, marker nibble 1, the expected channel.
inline std::variant<std::monostate, WireError> check_marker(ByteView d, uint8_t channel) {
  if (d.empty()) return WireError::truncated(1);
  if ((d[0] & 0x0F) != 1) return WireError::bad_marker(uint8_t(d[0] & 0x0F));
  if ((d[0] >> 4) != channel) return WireError::wrong_channel(uint8_t(d[0] >> 4));
  return std::monostate{};
}

}  // namespace kk_link_media::wire
