#include "base/Crypto.h"

#include "base/text/Encoding.h"
#include "base/system/PrivateFile.h"

#include <gmp.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <memory>
#include <system_error>

namespace kelo::crypto {
namespace {

gnutls_datum_t datum(std::string_view s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size())};
}

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
};

// A big-endian unsigned integer of at most 33 bytes as exactly 32.
std::string fixed32(const gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  while (s.size() > 32 && s[0] == 0) s.erase(0, 1);
  if (s.size() < 32) s.insert(0, 32 - s.size(), '\0');
  return s;
}

using PrivateKey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, decltype(&gnutls_privkey_deinit)>;
using PublicKey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, decltype(&gnutls_pubkey_deinit)>;

PrivateKey newPrivateKey() {
  gnutls_privkey_t key;
  gnutls_privkey_init(&key);
  return PrivateKey(key, gnutls_privkey_deinit);
}

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(std::string_view bytes) {
    mpz_init(v);
    mpz_import(v, bytes.size(), 1, 1, 1, 0, bytes.data());
  }
  ~Mpz() { mpz_clear(v); }
};

}  // namespace

void sha256(std::string_view bytes, unsigned char (&digest)[32]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[32];
  sha256(bytes, digest);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

std::string fingerprint(std::string_view bytes) { return "sha256:" + sha256Hex(bytes); }

std::optional<std::string> ed25519KeyFault(std::string_view key) {
  if (key.size() != 32) return "not 32 bytes";
  // The encoding is y in little-endian with x's sign in the top bit; the point exists when
  // x^2 = (y^2 - 1) / (d y^2 + 1) has a root modulo p = 2^255 - 19.
  unsigned char y[32];
  for (size_t i = 0; i < 32; ++i) y[i] = static_cast<unsigned char>(key[31 - i]);
  bool xOdd = (y[0] & 0x80) != 0;
  y[0] &= 0x7F;
  mpz_t p, d, yv, u, v, t, e;
  mpz_inits(p, d, yv, u, v, t, e, nullptr);
  mpz_ui_pow_ui(p, 2, 255);
  mpz_sub_ui(p, p, 19);
  mpz_import(yv, 32, 1, 1, 1, 0, y);
  std::optional<std::string> fault;
  if (mpz_cmp(yv, p) >= 0) {
    fault = "y is not below the field prime";
  } else {
    // d = -121665 / 121666
    mpz_set_ui(t, 121666);
    mpz_invert(t, t, p);
    mpz_mul_si(d, t, -121665);
    mpz_mod(d, d, p);
    mpz_mul(u, yv, yv);
    mpz_mod(u, u, p);
    mpz_mul(v, d, u);
    mpz_add_ui(v, v, 1);
    mpz_mod(v, v, p);
    mpz_sub_ui(u, u, 1);
    mpz_mod(u, u, p);
    if (mpz_sgn(u) == 0) {
      if (xOdd) fault = "x is zero but marked odd";
    } else {
      // Euler's criterion on u / v: a square has (u/v)^((p-1)/2) = 1.
      mpz_invert(t, v, p);
      mpz_mul(t, t, u);
      mpz_mod(t, t, p);
      mpz_sub_ui(e, p, 1);
      mpz_fdiv_q_2exp(e, e, 1);
      mpz_powm(t, t, e, p);
      if (mpz_cmp_ui(t, 1) != 0) fault = "not a point on the curve";
    }
  }
  mpz_clears(p, d, yv, u, v, t, e, nullptr);
  return fault;
}

std::string ed25519PublicKey(std::string_view seed) {
  if (seed.size() != ed25519KeySize) throw CryptoError("an Ed25519 key is 32 bytes, not " + std::to_string(seed.size()));
  std::string pub(ed25519KeySize, '\0');
  ed25519_sha512_public_key(reinterpret_cast<uint8_t*>(pub.data()), reinterpret_cast<const uint8_t*>(seed.data()));
  return pub;
}

std::string ed25519Sign(std::string_view seed, std::string_view publicKey, std::string_view message) {
  if (seed.size() != ed25519KeySize || publicKey.size() != ed25519KeySize)
    throw CryptoError("an Ed25519 key is 32 bytes");
  std::string signature(ed25519SignatureSize, '\0');
  ed25519_sha512_sign(reinterpret_cast<const uint8_t*>(publicKey.data()),
                      reinterpret_cast<const uint8_t*>(seed.data()), message.size(),
                      reinterpret_cast<const uint8_t*>(message.data()),
                      reinterpret_cast<uint8_t*>(signature.data()));
  return signature;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != ed25519KeySize || signature.size() != ed25519SignatureSize) return false;
  return ed25519_sha512_verify(reinterpret_cast<const uint8_t*>(publicKey.data()), message.size(),
                               reinterpret_cast<const uint8_t*>(message.data()),
                               reinterpret_cast<const uint8_t*>(signature.data())) == 1;
}

std::string generateP256Key() {
  PrivateKey key = newPrivateKey();
  int rc = gnutls_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_ecc_curve_t curve;
  Datum x, y, k;
  if (rc >= 0) rc = gnutls_privkey_export_ecc_raw2(key.get(), &curve, &x.d, &y.d, &k.d, GNUTLS_EXPORT_FLAG_NO_LZ);
  if (rc < 0) throw CryptoError(std::string("cannot make a P-256 key: ") + gnutls_strerror(rc));
  return "\x04" + fixed32(x.d) + fixed32(y.d) + fixed32(k.d);
}

std::optional<std::string> p256KeyFault(std::string_view key) {
  if (key.size() != p256PrivateKeySize)
    return "not " + std::to_string(p256PrivateKeySize) + " bytes (" + std::to_string(key.size()) + ")";
  if (uint8_t(key[0]) != 0x04) return "not an uncompressed point";
  const ecc_curve* curve = nettle_get_secp_256r1();
  Mpz x(key.substr(1, 32)), y(key.substr(33, 32)), d(key.substr(65, 32));
  ecc_point given, derived;
  ecc_scalar scalar;
  ecc_point_init(&given, curve);
  ecc_point_init(&derived, curve);
  ecc_scalar_init(&scalar, curve);
  std::optional<std::string> fault;
  if (!ecc_point_set(&given, x.v, y.v)) {
    fault = "the public point is not on the curve";
  } else if (!ecc_scalar_set(&scalar, d.v)) {
    fault = "the private scalar is out of range";
  } else {
    ecc_point_mul_g(&derived, &scalar);
    Mpz dx, dy;
    ecc_point_get(&derived, dx.v, dy.v);
    if (mpz_cmp(dx.v, x.v) != 0 || mpz_cmp(dy.v, y.v) != 0) fault = "the public point does not belong to the scalar";
  }
  ecc_scalar_clear(&scalar);
  ecc_point_clear(&derived);
  ecc_point_clear(&given);
  return fault;
}

std::string p256Sign(std::string_view key, std::string_view message) {
  if (key.size() != p256PrivateKeySize) throw CryptoError("identity key rejected: not 97 bytes");
  PrivateKey hold = newPrivateKey();
  auto x = datum(key.substr(1, 32)), y = datum(key.substr(33, 32)), k = datum(key.substr(65, 32));
  int rc = gnutls_privkey_import_ecc_raw(hold.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &k);
  if (rc >= 0) rc = gnutls_privkey_verify_params(hold.get());
  if (rc < 0) throw CryptoError(std::string("identity key rejected: ") + gnutls_strerror(rc));
  auto data = datum(message);
  Datum der;
  rc = gnutls_privkey_sign_data2(hold.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &der.d);
  if (rc < 0) throw CryptoError(std::string("sign: ") + gnutls_strerror(rc));
  Datum r, s;
  rc = gnutls_decode_rs_value(&der.d, &r.d, &s.d);
  if (rc < 0) throw CryptoError(std::string("sign: ") + gnutls_strerror(rc));
  return fixed32(r.d) + fixed32(s.d);
}

bool p256Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != p256PublicKeySize || uint8_t(publicKey[0]) != 0x04 || signature.size() != 64) return false;
  gnutls_pubkey_t raw;
  gnutls_pubkey_init(&raw);
  PublicKey pub(raw, gnutls_pubkey_deinit);
  auto x = datum(publicKey.substr(1, 32)), y = datum(publicKey.substr(33, 32));
  if (gnutls_pubkey_import_ecc_raw(pub.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y) < 0) return false;
  auto r = datum(signature.substr(0, 32)), s = datum(signature.substr(32, 32));
  Datum der;
  if (gnutls_encode_rs_value(&der.d, &r, &s) < 0) return false;
  auto data = datum(message);
  return gnutls_pubkey_verify_data2(pub.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &der.d) >= 0;
}

std::string loadOrCreateKeyFile(const std::string& path, const std::function<std::string()>& make,
                                const KeyFault& fault, const KeyStore& store) {
  std::string existing;
  try {
    existing = readPrivateFile(path);
  } catch (const PrivateFileError& e) {
    if (!e.missing()) throw KeyFileError(e.what());
    std::string key = make();
    if (store) {
      store(path, key);
    } else {
      writePrivateFileAtomically(path, key);
    }
    return key;
  }
  if (auto why = fault(existing)) throw KeyFileError(path + ": " + *why);
  return existing;
}

}  // namespace kelo::crypto
