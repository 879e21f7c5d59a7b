#pragma once

#include "base/text/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

// The account admission kept with a device admitted by an account ticket (times in whole
// seconds since 1970).
struct AccountGrant {
  std::string acc;
  std::string dev;
  int64_t tat = 0;
  int64_t sx = 0;

  Json json() const;
  bool operator==(const AccountGrant&) const = default;
};

// A paired phone or browser. Times are milliseconds since 1970; the bearer token itself is
// never kept, only its SHA-256 in lower-case hex.
struct RemoteDevice {
  std::string id;
  std::string name;
  double pairedAt = 0;
  std::optional<double> lastSeenAt;
  std::string tokenHash;
  // 64 lower-case hex digits (an endpoint key) or "dtls-sha256:" and 64 hex digits.
  std::optional<std::string> linkKey;
  std::optional<AccountGrant> account;

  // The device as status replies and the devices file show it, without the token hash and
  // the link key.
  Json json() const;
  bool operator==(const RemoteDevice&) const = default;
};

}  // namespace kelo
