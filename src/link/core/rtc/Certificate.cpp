#include "link/core/rtc/Certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace kk_link::rtc {

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Bytes Certificate::digest_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!cert || !X509_digest(cert, EVP_sha256(), md, &len)) return {};
  return Bytes(md, md + len);
}

std::shared_ptr<const Certificate> Certificate::generate() {
  std::shared_ptr<Certificate> c(new Certificate);
  c->key_ = EVP_EC_gen("P-256");
  c->x509_ = X509_new();
  if (!c->key_ || !c->x509_) throw RtcError("rtc: no DTLS certificate");
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  uint64_t s = 0;
  for (uint8_t b : serial) s = s << 8 | b;
  X509_set_version(c->x509_, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c->x509_), s >> 1);
  // A day back absorbs clock skew between the two machines; a year ahead outlives any process.
  X509_gmtime_adj(X509_getm_notBefore(c->x509_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c->x509_), 365L * 86400);
  X509_NAME* name = X509_get_subject_name(c->x509_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelo"), -1, -1, 0);
  X509_set_issuer_name(c->x509_, name);
  if (!X509_set_pubkey(c->x509_, c->key_) || !X509_sign(c->x509_, c->key_, EVP_sha256()))
    throw RtcError("rtc: no DTLS certificate");
  c->fingerprint_ = digest_of(c->x509_);
  return c;
}

}  // namespace kk_link::rtc
