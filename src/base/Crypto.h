#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo {

// The cryptographic primitives shared by the link libraries and the service: SHA-256, P-256
// keys in their X9.63 layouts, and key files kept in the home folder.
namespace crypto {

// A P-256 operation that could not be done, with the library's words.
struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A key file that exists but cannot be used: "<path>: <reason>".
struct KeyFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The 32-byte digest.
std::string sha256(std::string_view bytes);
void sha256(std::string_view bytes, unsigned char (&digest)[32]);
// The digest as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
// "sha256:" and the lower-case hex digest of `bytes`.
std::string fingerprint(std::string_view bytes);

// A private key is 97 bytes: the uncompressed public point 04 ‖ X ‖ Y, then the scalar D,
// each coordinate 32 big-endian bytes. A public key is the first 65 of them.
inline constexpr size_t p256PrivateKeySize = 97;
inline constexpr size_t p256PublicKeySize = 65;

std::string generateP256Key();
// Why `key` is not a usable private key (wrong size, a point off the curve, a scalar out of
// range, or a point that is not the scalar's), or nothing.
std::optional<std::string> p256KeyFault(std::string_view key);
// The ECDSA-SHA256 signature of `message` as r ‖ s (64 bytes). Throws CryptoError.
std::string p256Sign(std::string_view key, std::string_view message);
// Whether `signature` (r ‖ s) by the 65-byte `publicKey` verifies over `message`.
bool p256Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Ed25519: a private key is its 32-byte seed, a public key 32 bytes, a signature 64.
inline constexpr size_t ed25519KeySize = 32;
inline constexpr size_t ed25519SignatureSize = 64;
// The public key of a 32-byte seed; throws CryptoError for another size.
std::string ed25519PublicKey(std::string_view seed);
// The signature of `message` by the seed whose public key is `publicKey`; throws CryptoError
// for a wrong size.
std::string ed25519Sign(std::string_view seed, std::string_view publicKey, std::string_view message);
// Why 32 bytes are not an Ed25519 public key (another size, not a point of the curve), or
// nothing.
std::optional<std::string> ed25519KeyFault(std::string_view publicKey);
// False for a key or signature of another size, a key off the curve, or a bad signature.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// The key kept at `path`. Only a file that does not exist gets a new key from `make`, put
// there by `store` (the atomic private writer by default; its failure passes unchanged), so
// a passing read error never replaces a key. A file that cannot be read (readPrivateFile: a
// link, a FIFO, another user's file, one too large are refused unread), or whose bytes
// `fault` finds a reason against, throws KeyFileError ("<path>: <reason>") and stays as it is.
using KeyFault = std::function<std::optional<std::string>(std::string_view bytes)>;
using KeyStore = std::function<void(const std::string& path, std::string_view bytes)>;
std::string loadOrCreateKeyFile(const std::string& path, const std::function<std::string()>& make,
                                const KeyFault& fault, const KeyStore& store = {});

}  // namespace crypto
}  // namespace kelo
