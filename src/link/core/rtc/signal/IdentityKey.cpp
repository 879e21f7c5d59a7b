#include "link/core/rtc/signal/IdentityKey.h"

#include "base/Crypto.h"
#include "link/core/LinkError.h"

namespace kk_link::rtc::signal {

using error::ErrorKind;
using error::LinkError;

IdentityKey::IdentityKey(std::string_view x963) {
  // Refuses the wrong length or form with the binding's own words.
  binding::identity_fingerprint(x963);
  if (auto fault = kelo::crypto::p256KeyFault(x963))
    throw LinkError(ErrorKind::Binding, "identity key rejected: " + *fault);
  key_.assign(x963);
}

std::string IdentityKey::public_key() const { return key_.substr(0, kelo::crypto::p256PublicKeySize); }

std::string IdentityKey::sign(std::string_view message) const {
  try {
    return kelo::crypto::p256Sign(key_, message);
  } catch (const kelo::crypto::CryptoError& e) {
    throw LinkError(ErrorKind::Binding, e.what());
  }
}

std::string IdentityKey::fingerprint() const { return binding::fingerprint(public_key()); }

}  // namespace kk_link::rtc::signal
