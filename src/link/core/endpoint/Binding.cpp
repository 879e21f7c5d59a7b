#include "link/core/endpoint/Binding.h"

#include <gmp.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/system/PrivateFile.h"
#include "link/core/wire/JsonRecord.h"
#include "link/core/LinkError.h"

namespace kk_link::binding {

using error::ErrorKind;
using error::LinkError;

namespace {

LinkError bindingError(std::string m) { return LinkError(ErrorKind::Binding, std::move(m)); }

void checkIdentityKey(std::string_view key) {
  if (key.size() != 97 || uint8_t(key[0]) != 0x04)
    throw bindingError("identity key: want 97 bytes of X9.63 (04 \u2016 X \u2016 Y \u2016 D), got " +
                       std::to_string(key.size()));
}

std::string trimLower(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  std::string s(text.substr(b, e - b));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

kelo::Json to_json(const Binding& b) { return {{"id", b.id}, {"key", b.key}, {"sig", b.sig}}; }

Binding read_binding(const kelo::Json& v) {
  Binding b;
  json::read_record(v, "Binding",
                    {{"id", [&](const kelo::Json& x) { b.id = json::read_string(x); }, true},
                     {"key", [&](const kelo::Json& x) { b.key = json::read_string(x); }, true},
                     {"sig", [&](const kelo::Json& x) { b.sig = json::read_string(x); }, true}});
  return b;
}

Binding binding_from_text(std::string_view text) { return read_binding(json::parse_strict(text)); }

std::string generate_link_key() {
  std::string key(32, '\0');
  if (gnutls_rnd(GNUTLS_RND_KEY, key.data(), key.size()) < 0)
    throw LinkError(ErrorKind::Io, "no secure random source");
  return key;
}

std::string link_public_key(std::string_view secret) {
  if (secret.size() != 32) throw error::invalid("a link key is 32 bytes, not " + std::to_string(secret.size()));
  return kelo::crypto::ed25519PublicKey(secret);
}

std::string load_or_create_link_key(const std::string& path) {
  try {
    return kelo::crypto::loadOrCreateKeyFile(path, generate_link_key, [](std::string_view bytes) {
      return bytes.size() == 32 ? std::nullopt : std::optional<std::string>("not a 32-byte link key");
    });
  } catch (const kelo::crypto::KeyFileError& e) {
    throw LinkError(ErrorKind::Io, e.what());
  } catch (const std::system_error& w) {
    throw LinkError(ErrorKind::Io, path + ": " + w.what());
  }
}

std::string parse_endpoint_id(std::string_view text) {
  std::string t = trimLower(text);
  auto bytes = kelo::hexDecode(t);
  if (!bytes) throw error::invalid("endpoint id is not hex: " + std::string(text));
  if (bytes->size() != 32) throw error::invalid("endpoint id is not 32 bytes: " + std::string(text));
  return *bytes;
}

std::optional<std::string> public_key_fault(std::string_view key) { return kelo::crypto::ed25519KeyFault(key); }

std::string endpoint_id_text(std::string_view id) { return kelo::hexEncode(id); }

std::string fingerprint(std::string_view bytes) { return kelo::crypto::fingerprint(bytes); }

std::string identity_fingerprint(std::string_view identityKey) {
  checkIdentityKey(identityKey);
  return fingerprint(identityKey.substr(0, 65));
}

std::string message(std::string_view id) { return std::string(kLabel) + std::string(id); }

Binding sign_binding(std::string_view identityKey, std::string_view id) {
  checkIdentityKey(identityKey);
  std::string sig;
  try {
    sig = kelo::crypto::p256Sign(identityKey, message(id));
  } catch (const kelo::crypto::CryptoError& e) {
    throw bindingError(e.what());
  }
  return {kelo::hexEncode(id), kelo::base64Encode(identityKey.substr(0, 65)), kelo::base64Encode(sig)};
}

Binding sign_binding_with(const IdentitySigner& signer, std::string_view id) {
  std::string pub = signer.public_key();
  std::string sig = signer.sign(message(id));
  return {kelo::hexEncode(id), kelo::base64Encode(pub), kelo::base64Encode(sig)};
}

std::string verify_binding(const Binding& b, std::string_view pin) {
  auto key = kelo::base64Decode(b.key);
  if (!key) throw bindingError("key is not base64");
  if (key->size() != 65 || uint8_t((*key)[0]) != 0x04) throw bindingError("key is not a 65-byte X9.63 P-256 key");
  if (trimLower(pin) != fingerprint(*key)) throw bindingError("key does not match the pinned fingerprint");
  std::string id = parse_endpoint_id(b.id);
  auto sig = kelo::base64Decode(b.sig);
  if (!sig) throw bindingError("sig is not base64");
  if (sig->size() != 64) throw bindingError("signature does not verify");
  if (!kelo::crypto::p256Verify(*key, message(id), *sig)) throw bindingError("signature does not verify");
  return id;
}

}  // namespace kk_link::binding
