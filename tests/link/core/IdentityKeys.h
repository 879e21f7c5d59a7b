#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>

namespace kk_link::test {

// A fresh P-256 identity key in the 97-byte X9.63 layout.
inline std::string makeIdentityKey() {
  gnutls_privkey_t key;
  gnutls_privkey_init(&key);
  gnutls_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x, y, k;
  gnutls_privkey_export_ecc_raw2(key, &curve, &x, &y, &k, GNUTLS_EXPORT_FLAG_NO_LZ);
  auto pad = [](gnutls_datum_t d) {
    std::string s(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    return std::string(32 - s.size(), '\0') + s;
  };
  std::string out = "\x04" + pad(x) + pad(y) + pad(k);
  gnutls_privkey_deinit(key);
  return out;
}

}  // namespace kk_link::test
