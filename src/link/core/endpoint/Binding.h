#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/Json.h"

namespace kk_link::binding {

// An endpoint id signed by the identity key.
struct Binding {
  std::string id;   // 64 lowercase hex digits
  std::string key;  // base64 of the 65-byte public point
  std::string sig;  // base64 of r ‖ s
  friend bool operator==(const Binding&, const Binding&) = default;
};

kelo::Json to_json(const Binding& b);
// Throw json::RecordError with the reader's text ("missing field `sig`").
Binding read_binding(const kelo::Json& v);
Binding binding_from_text(std::string_view text);

constexpr std::string_view kLabel = "kelodesk-link-v1:";

// An identity key held elsewhere (the WebRTC path's signer).
class IdentitySigner {
 public:
  virtual ~IdentitySigner() = default;
  virtual std::string public_key() const = 0;                   // 65-byte X9.63 point
  virtual std::string sign(std::string_view message) const = 0;  // 64-byte r ‖ s; throws LinkError
};

// 32 random bytes: an Ed25519 secret key seed.
std::string generate_link_key();
// The 32-byte public key (the endpoint id) of a 32-byte seed.
std::string link_public_key(std::string_view secret);
// The key stored at `path`, created (mode 0600) when the file does not exist. Throws `Io`.
std::string load_or_create_link_key(const std::string& path);
// Throws `InvalidArgument`.
std::string parse_endpoint_id(std::string_view text);
// Why 32 bytes are not an Ed25519 public key (not a point of the curve), or nothing.
std::optional<std::string> public_key_fault(std::string_view key);
std::string endpoint_id_text(std::string_view id);
// "sha256:" and the lowercase hex digest of `bytes`.
std::string fingerprint(std::string_view bytes);
std::string identity_fingerprint(std::string_view identityKey);
std::string message(std::string_view id);
Binding sign_binding(std::string_view identityKey, std::string_view id);
Binding sign_binding_with(const IdentitySigner& signer, std::string_view id);
// The bound id's 32 bytes, or throws `Binding` (`InvalidArgument` for a bad id).
std::string verify_binding(const Binding& b, std::string_view pin);

}  // namespace kk_link::binding
