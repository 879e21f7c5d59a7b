#pragma once

#include <string>
#include <string_view>

#include "link/core/endpoint/Binding.h"

namespace kk_link::rtc::signal {

// The P-256 identity key that signs bindings and answers, from its 97-byte X9.63 private form
// 04 ‖ X ‖ Y ‖ D.
class IdentityKey final : public binding::IdentitySigner {
 public:
  // Throws LinkError (Binding).
  explicit IdentityKey(std::string_view x963);

  std::string public_key() const override;
  std::string sign(std::string_view message) const override;
  // "sha256:" and the hex digest of the public key: what a client pins.
  std::string fingerprint() const;

 private:
  std::string key_;
};

}  // namespace kk_link::rtc::signal
