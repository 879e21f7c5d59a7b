// Feeds arbitrary text to the key-endorsement reader: it accepts only a three-part EdDSA
// statement of the endorsement type, signed by a held key, that names the candidate's kid and
// x exactly, and never fails otherwise.
#include "Promise.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "server/accounts/AccountMembership.h"

#include <algorithm>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelo::AccountMembership;
  // The corpus's endorsements are signed by the seed of 32 bytes 0x01 (kid "k1") for the key
  // of the seed of 32 bytes 0x02 (kid "k2").
  static const std::vector<AccountMembership::Key> held = {
      {"k1", kelo::base64UrlEncode(kelo::crypto::ed25519PublicKey(std::string(32, '\x01'))), std::nullopt}};
  static const AccountMembership::Key candidate = {
      "k2", kelo::base64UrlEncode(kelo::crypto::ed25519PublicKey(std::string(32, '\x02'))), std::nullopt};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!AccountMembership::endorsed(text, candidate, held, "kelo")) return 0;
  check(std::count(text.begin(), text.end(), '.') == 2);
  size_t first = text.find('.');
  size_t second = text.find('.', first + 1);
  auto header = AccountMembership::partJson(text.substr(0, first));
  auto claims = AccountMembership::partJson(text.substr(first + 1, second - first - 1));
  check(header && claims);
  check((*header)["alg"] == "EdDSA" && (*header)["typ"] == "kelo-key-endorsement+jwt" && (*header)["kid"] == "k1");
  check((*claims)["kid"] == candidate.kid && (*claims)["x"] == candidate.x);
  auto signature = kelo::base64UrlDecode(text.substr(second + 1));
  check(signature && kelo::crypto::ed25519Verify(*kelo::base64UrlDecode(held[0].x), text.substr(0, second), *signature));
  return 0;
}
