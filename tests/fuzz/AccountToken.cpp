// Feeds arbitrary text to the account token readers: `verify` either gives claims that meet
// its promises (the issuer asked for, a string subject, an integer issue time, not expired)
// or refuses with one of its five codes and their text; `kid` never fails.
#include "Promise.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "server/accounts/AccountMembership.h"

#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelo::AccountMembership;
  // The corpus's tokens are signed with the seed of 32 bytes 0x01 under the kid "k1".
  static const std::string publicKey = kelo::crypto::ed25519PublicKey(std::string(32, '\x01'));
  static const std::vector<AccountMembership::Key> keys = {
      {"k0", kelo::base64UrlEncode(std::string(32, '\x00')), std::nullopt},
      {"k1", kelo::base64UrlEncode(publicKey), std::nullopt}};
  static const std::set<std::string> codes = {"malformed", "unknown_key", "bad_signature", "expired",
                                              "wrong_issuer"};
  const std::string issuer = "https://accounts.example";
  const int64_t now = 1'700'000'000;
  std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)AccountMembership::kid(token);
  try {
    kelo::Json claims = AccountMembership::verifyAt(token, "kelo-ticket+jwt", keys, issuer, now);
    check(claims.is_object());
    check(claims["iss"] == issuer);
    check(claims["sub"].is_string());
    check(AccountMembership::integer(claims["iat"]).has_value());
    if (claims.contains("exp")) check(*AccountMembership::integer(claims["exp"]) > now - 30);
  } catch (const AccountMembership::Failure& failure) {
    check(failure.kind() == AccountMembership::Failure::Kind::ticket);
    check(codes.count(failure.code()) == 1);
    check(std::string(failure.what()) == "the ticket was refused (" + failure.code() + ")");
  }
  return 0;
}
