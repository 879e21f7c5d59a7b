#include "link/core/quic/TlsIdentity.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>

#include "base/text/Encoding.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/LinkError.h"

namespace kk_link::transport {

namespace {

[[noreturn]] void fail(const char* step, int rc) {
  throw error::LinkError(error::ErrorKind::Bind, std::string("TLS identity: ") + step + ": " + gnutls_strerror(rc));
}

// The verification itself happens per connection (the expected id differs); here the peer
// merely has to present a certificate, which the connection then checks.
int acceptForLaterCheck(gnutls_session_t) { return 0; }

}  // namespace

TlsIdentity::TlsIdentity(const std::string& secretKey) {
  publicKey_ = binding::link_public_key(secretKey);
  gnutls_privkey_t key = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  int rc;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pub) gnutls_pubkey_deinit(pub);
    if (key) gnutls_privkey_deinit(key);
  };
  try {
    gnutls_privkey_init(&key);
    gnutls_datum_t x{reinterpret_cast<unsigned char*>(publicKey_.data()), 32};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(secretKey.data())), 32};
    if ((rc = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) fail("key", rc);
    gnutls_pubkey_init(&pub);
    if ((rc = gnutls_pubkey_import_privkey(pub, key, 0, 0)) < 0) fail("public key", rc);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7F;
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 10 * 365 * 24 * 3600L);
    std::string cn = kelo::hexEncode(publicKey_);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), unsigned(cn.size()));
    gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), unsigned(cn.size()));
    if ((rc = gnutls_x509_crt_set_pubkey(crt, pub)) < 0) fail("certificate key", rc);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if ((rc = gnutls_x509_crt_privkey_sign(crt, crt, key, GNUTLS_DIG_SHA512, 0)) < 0) fail("certificate", rc);

    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_pcert_st* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
    if ((rc = gnutls_pcert_import_x509(pcert, crt, 0)) < 0) {
      gnutls_free(pcert);
      fail("certificate import", rc);
    }
    // The credentials own the key and the certificate from here on.
    if ((rc = gnutls_certificate_set_key(cred_, nullptr, 0, pcert, 1, key)) < 0) fail("credentials", rc);
    gnutls_free(pcert);
    key = nullptr;
    gnutls_certificate_set_verify_function(cred_, acceptForLaterCheck);
  } catch (...) {
    cleanup();
    if (cred_) gnutls_certificate_free_credentials(cred_);
    throw;
  }
  cleanup();
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::string TlsIdentity::peer_key(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return {};
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  std::string out;
  if (gnutls_pubkey_import_x509_raw(pub, &certs[0], GNUTLS_X509_FMT_DER, 0) >= 0) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{nullptr, 0};
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) out.assign(reinterpret_cast<char*>(x.data), 32);
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

}  // namespace kk_link::transport
