#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/core/LinkError.h"

namespace kk_link::session {

// The application close code of a session: seven named codes and any other number ("other").
class CloseCode {
 public:
  enum Named : uint64_t {
    normal = 0,
    unauthorized = 1,
    rateLimited = 2,
    busy = 3,
    protocol = 4,
    shuttingDown = 5,
    replaced = 6,
  };
  constexpr CloseCode(Named n) : number_(n) {}
  static constexpr CloseCode from_number(uint64_t n) { return CloseCode(n, 0); }
  static constexpr CloseCode for_deny(error::DenyCode d) { return CloseCode(uint64_t(d) + 1, 0); }

  constexpr uint64_t number() const { return number_; }
  constexpr bool is_other() const { return number_ > 6; }
  // "normal" … "replaced", or "other" for every number above 6.
  const char* name() const;

  friend constexpr bool operator==(CloseCode a, CloseCode b) { return a.number_ == b.number_; }

 private:
  constexpr CloseCode(uint64_t n, int) : number_(n) {}
  uint64_t number_;
};

const char* close_code_name(uint64_t number);

// How a connection or session ended.
struct CloseInfo {
  std::optional<CloseCode> code;
  std::string reason;
  bool remote = false;

  std::string describe() const;
  friend bool operator==(const CloseInfo&, const CloseInfo&) = default;
};

}  // namespace kk_link::session
