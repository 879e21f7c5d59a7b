#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// The "kelodesk://pair?…" link a phone pairs from: this computer's ids and name, the identity
// fingerprint, the listener's signed binding (key and signature in unpadded base64url), its
// port and addresses, and the pairing code.
struct PairingLink {
  std::string serverId;
  std::string name;
  std::string fingerprint;
  std::string linkId;
  std::string linkKey;
  std::string linkSig;
  std::optional<uint16_t> port;
  std::vector<std::string> addresses;
  std::string code;

  // The items in their fixed order v, id, n, fp, l, lk, ls, lp, a, c; "lp" and "a" only when set.
  std::string text() const;
  // None unless the text is a version 2 pairing link with every item it always carries, a
  // decimal port when it has one and no empty address.
  static std::optional<PairingLink> parse(std::string_view text);

  // Items joined as a URL query, each value percent-encoded but for the unreserved characters
  // (so "+" is always "%2B").
  static std::string query(const std::vector<std::pair<std::string, std::string>>& items);
  // Standard base64 as unpadded base64url, and back.
  static std::string toBase64Url(std::string_view base64);
  static std::string fromBase64Url(std::string_view base64url);

  bool operator==(const PairingLink&) const = default;
};

}  // namespace kelo
