#pragma once

#include "kit/LinkAdapters.h"
#include "server/accounts/LinkAuthority.h"
#include "server/accounts/RemoteDevices.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelo {

// This computer as a link server: its id and name in welcomes and principals.
struct LinkServerIdentity {
  std::string serverId;
  std::string name;
  std::string key;  // the identity's signing key
};

// What an account ticket says once its membership verified it.
struct TicketClaims {
  std::string account;
  std::string deviceId;
  std::string deviceName;
  int64_t iat = 0;
  int64_t sx = 0;
};

// The account this computer joined, as far as admission needs it: redeem verifies a
// ticket and may wait on the network.
class LinkMembership {
 public:
  // A refusal that names its code ("expired", "revoked", "not_owner", "busy", …).
  struct Refused : std::runtime_error {
    explicit Refused(std::string code) : std::runtime_error(code), code(std::move(code)) {}
    std::string code;
  };
  virtual ~LinkMembership() = default;
  // Throws Refused, or anything else for a failure without a code.
  virtual TicketClaims redeem(const std::string& ticket) = 0;
};

// Checks each hello's credential and answers with the principal of the admitted device.
class LinkAdmission : public std::enable_shared_from_this<LinkAdmission> {
 public:
  // Paired-devices mode.
  LinkAdmission(RemoteDevices& devices, LinkServerIdentity identity);
  // Authority mode: the outside authority decides.
  LinkAdmission(std::shared_ptr<LinkAuthority> authority, LinkServerIdentity identity);

  // Owned by a shared_ptr: a ticket is redeemed on a thread that holds it.
  // Answers at once, except tickets and authority questions, which answer later.
  void authenticate(const kk_link_ffi::AuthRequest& request, LinkAuthenticator::Answer answer);

  LinkAuthDecision pair(const std::string& code, const kk_link_ffi::AuthRequest& request, const std::string& source);
  LinkAuthDecision ticket(const std::string& ticket, const kk_link_ffi::AuthRequest& request, const std::string& source);
  LinkAuthDecision bearer(const std::string& token, const kk_link_ffi::AuthRequest& request, const std::string& source);

  // Compact with sorted keys: "device" always; "token" and "server" when a token was issued.
  std::string principal(const std::string& id, const std::string& name,
                        const std::optional<std::string>& token = std::nullopt) const;

  // A hello's credential: the scheme (lower-cased) and the value after one blank, leading
  // blanks of both and trailing blanks and tabs of the value dropped; nothing when either is
  // empty.
  struct Credential {
    std::string scheme;
    std::string value;
  };
  static std::optional<Credential> readCredential(const std::string& credential);

  // The source address, else "relay " and the relay, else "?".
  static std::string sourceLabel(const kk_link_ffi::AuthRequest& request);

  // Set by the owner right after creation; none: this computer is in no account.
  std::function<std::shared_ptr<LinkMembership>()> membership;

 private:
  RemoteDevices* devices_ = nullptr;
  std::shared_ptr<LinkAuthority> authority_;
  const LinkServerIdentity identity_;
};

}  // namespace kelo
