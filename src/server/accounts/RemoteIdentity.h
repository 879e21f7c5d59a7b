#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// This computer's long-lived P-256 identity, kept in "tls-key.der" in the home folder: the
// private key in its 97-byte X9.63 layout (04 ‖ X ‖ Y ‖ D) with no other framing, despite the
// file's name.
struct RemoteIdentity {
  static constexpr const char* fileName = "tls-key.der";

  // "sha256:" and the lower-case hex SHA-256 of the 65-byte public point; 71 characters.
  std::string fingerprint;
  std::string signingKey;

  // The identity in `directory`. A key is made and stored only when the file does not exist;
  // a file that cannot be read or holds no valid key throws ScreenServiceError naming the
  // path and the reason, and is left as it is. A key that cannot be stored throws the error
  // of writePrivate.
  static RemoteIdentity loadOrCreate(const std::string& directory);

  // The identity that `bytes` (the key file's contents) hold, or why they hold none.
  struct Read;
  static Read read(std::string_view bytes);

  // "sha256:" and the hex digest of a public key's bytes.
  static std::string fingerprintOf(std::string_view publicKey);

  // The one writer of the service's private files: atomically, mode 0600, synced. Throws
  // ScreenServiceError "cannot write <path>: <the system's text>" and leaves no temporary
  // file behind.
  static void writePrivate(std::string_view bytes, const std::string& path);
};

struct RemoteIdentity::Read {
  std::optional<RemoteIdentity> identity;
  std::string fault;
};

}  // namespace kelo
