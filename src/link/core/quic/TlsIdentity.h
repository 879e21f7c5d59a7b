#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

namespace kk_link::transport {

inline constexpr const char* kAlpn = "kelo-link/1";

// The endpoint's TLS credentials: a self-signed X.509 certificate carrying its Ed25519 link
// key. Peers are named by the Ed25519 key in their certificate; TLS 1.3's CertificateVerify
// proves they hold it.
class TlsIdentity {
 public:
  // Throws LinkError(Bind) when the certificate cannot be made.
  explicit TlsIdentity(const std::string& secretKey);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const std::string& public_key() const { return publicKey_; }

  // The 32-byte Ed25519 key of the peer's first certificate, or empty when it has none.
  static std::string peer_key(gnutls_session_t session);

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string publicKey_;
};

}  // namespace kk_link::transport
