// Feeds arbitrary bytes to the identity key reader: only 97 bytes of a P-256 key whose point
// is its scalar's make an identity, whose fingerprint comes from the 65-byte point; anything
// else is refused with a reason.
#include "Promise.h"

#include "base/Crypto.h"
#include "server/accounts/RemoteIdentity.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = kelo::RemoteIdentity::read(bytes);
  if (!read.identity) {
    check(read.fault.rfind("not a P-256 key: ", 0) == 0);
    return 0;
  }
  check(size == 97 && read.identity->signingKey == bytes);
  check(read.identity->fingerprint == kelo::crypto::fingerprint(bytes.substr(0, 65)));
  check(read.identity->fingerprint.size() == 71);
  // A key that reads must sign, and its signature must verify.
  std::string sig = kelo::crypto::p256Sign(bytes, "fuzz");
  check(kelo::crypto::p256Verify(bytes.substr(0, 65), "fuzz", sig));
  return 0;
}
