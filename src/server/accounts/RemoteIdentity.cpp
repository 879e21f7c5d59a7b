#include "server/accounts/RemoteIdentity.h"

#include "base/Crypto.h"
#include "base/system/PrivateFile.h"
#include "server/host/service/ScreenServiceError.h"

#include <system_error>

namespace kelo {

RemoteIdentity::Read RemoteIdentity::read(std::string_view bytes) {
  if (auto fault = crypto::p256KeyFault(bytes)) return {std::nullopt, "not a P-256 key: " + *fault};
  RemoteIdentity identity;
  identity.signingKey = std::string(bytes);
  identity.fingerprint = fingerprintOf(bytes.substr(0, crypto::p256PublicKeySize));
  return {std::move(identity), ""};
}

RemoteIdentity RemoteIdentity::loadOrCreate(const std::string& directory) {
  std::string path = directory + "/" + fileName;
  std::string key;
  try {
    key = crypto::loadOrCreateKeyFile(
        path, crypto::generateP256Key,
        [](std::string_view bytes) {
          Read r = read(bytes);
          return r.identity ? std::nullopt : std::optional<std::string>(r.fault);
        },
        [](const std::string& to, std::string_view bytes) { writePrivate(bytes, to); });
  } catch (const crypto::KeyFileError& failure) {
    throw ScreenServiceError(std::string("cannot use the identity key ") + failure.what());
  } catch (const crypto::CryptoError& failure) {
    throw ScreenServiceError(failure.what());
  }
  return *read(key).identity;
}

std::string RemoteIdentity::fingerprintOf(std::string_view publicKey) { return crypto::fingerprint(publicKey); }

void RemoteIdentity::writePrivate(std::string_view bytes, const std::string& path) {
  try {
    writePrivateFileAtomically(path, bytes);
  } catch (const std::system_error& failure) {
    throw ScreenServiceError("cannot write " + path + ": " + failure.code().message());
  }
}

}  // namespace kelo
