#pragma once

#include <memory>

#include "link/core/rtc/RtcTypes.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kk_link::rtc {

// A self-signed ECDSA P-256 certificate for DTLS. Peers do not trust it through a chain but
// through its SHA-256 fingerprint, which travels in the SDP.
class Certificate {
 public:
  // Throws RtcError "rtc: no DTLS certificate" when OpenSSL cannot make one.
  static std::shared_ptr<const Certificate> generate();
  ~Certificate();

  const Bytes& fingerprint() const { return fingerprint_; }
  EVP_PKEY* key() const { return key_; }
  X509* x509() const { return x509_; }

  // The SHA-256 digest of a certificate's DER form.
  static Bytes digest_of(X509* cert);

  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

 private:
  Certificate() = default;
  EVP_PKEY* key_ = nullptr;
  X509* x509_ = nullptr;
  Bytes fingerprint_;
};

}  // namespace kk_link::rtc
