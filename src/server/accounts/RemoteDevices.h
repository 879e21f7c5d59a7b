#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "server/accounts/RemoteDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The phones and browsers that may reach this computer over the link: the paired devices
// (kept in "devices.json"), the one live pairing code, short-lived invites and the count of
// wrong codes. A device gets a random bearer token of which only the SHA-256 is kept.
class RemoteDevices {
 public:
  // Times are milliseconds since 1970, as the devices file keeps them.
  struct PairingCode {
    std::string code;
    double expiresAt = 0;
    bool operator==(const PairingCode&) const = default;
  };

  struct Invite {
    std::string deviceId;
    std::string linkKey;
    double expiresAt = 0;
  };

  struct LinkCheck {
    enum class Outcome { accepted, otherKey, unknownToken };
    Outcome outcome = Outcome::unknownToken;
    std::optional<RemoteDevice> device;
    // "accepted", "otherKey" or "unknownToken".
    std::string name() const;
  };

  class PairError : public std::runtime_error {
   public:
    enum class Kind { badDevice, badCode, full };
    // what() is the message of a badDevice, else the kind's name.
    PairError(Kind kind, std::string message = {});
    Kind kind() const { return kind_; }
    // "badDevice", "badCode" or "full".
    std::string name() const;

   private:
    Kind kind_;
  };

  static constexpr double codeTTL = 300;  // seconds
  static constexpr int64_t maxCodeAttempts = 10;
  static constexpr double inviteTTL = 600;  // seconds
  static constexpr size_t maxDevices = 32;
  static constexpr size_t maxInvites = 8;
  static constexpr const char* fileName = "devices.json";

  // Reads the devices at `path` at once. A file that cannot be read or parsed is logged and
  // moved aside to "<path>.bad" (".bad.2", … when taken) so that no save replaces it; when
  // it cannot be moved, nothing is ever saved over it.
  RemoteDevices(std::string path, Clock& clock);
  RemoteDevices(const RemoteDevices&) = delete;
  RemoteDevices& operator=(const RemoteDevices&) = delete;

  std::vector<RemoteDevice> list() const;
  bool isEmpty() const;
  // True for a device that paired by code; devices admitted by an account do not count.
  bool isPaired(const std::string& id) const;
  std::optional<PairingCode> pairingCode();
  // The caller holds mutex().
  std::optional<PairingCode> liveCodeLocked();
  std::mutex& mutex() const { return lock_; }

  PairingCode startPairing();
  void stopPairing();
  // The new device's bearer token, or throws PairError.
  std::string pair(const std::string& code, const std::string& id, const std::string& name,
                   const std::optional<std::string>& linkKey);
  PairingCode invite(const std::string& id, const std::string& linkKey);
  std::string admit(const std::string& id, const std::string& name, const std::string& linkKey,
                    const AccountGrant& grant);
  std::optional<RemoteDevice> authenticate(const std::string& token);
  LinkCheck authenticateLink(const std::string& token, const std::string& key);
  size_t prune(const std::function<bool(const AccountGrant&)>& keep);
  bool remove(const std::string& id);

  // Called after every change, outside the lock. Set before use.
  void setOnChange(std::function<void()> onChange);

  // Unpadded base64url of `count` random bytes: 16 give 22 characters, 32 give 43.
  static std::string random(size_t count);
  static bool validId(std::string_view id);
  static std::string cleanName(std::string_view name);
  static bool constantTimeEqual(std::string_view a, std::string_view b);
  static std::string hash(std::string_view text);

  // The devices of a devices file's text, or none when the text as a whole is unusable (not
  // JSON, not an object, or no array of objects under "devices"). Unusable entries are left
  // out.
  static std::optional<std::vector<RemoteDevice>> parseFile(std::string_view text);
  static std::string fileText(const std::vector<RemoteDevice>& devices);
  static std::optional<AccountGrant> grantFrom(const Json& value);

 private:
  void load();
  void saveLocked();
  void changed();
  double nowMillis() const { return double(clock_.wallMillis()); }
  // The device of a token's hash, stamped as seen now; none when unknown or past its grant.
  RemoteDevice* stampLocked(std::string_view tokenHash);
  std::string addLocked(const std::string& id, const std::string& name, std::optional<std::string> linkKey,
                        std::optional<AccountGrant> grant, double now);

  const std::string path_;
  Clock& clock_;
  mutable std::mutex lock_;
  std::vector<RemoteDevice> devices_;
  std::optional<PairingCode> code_;
  std::map<std::string, Invite> invites_;
  int64_t wrongCodes_ = 0;
  // Why the file may not be written: it holds what could not be read and stayed in place.
  std::optional<std::string> saveBlocked_;
  std::function<void()> onChange_;
};

}  // namespace kelo
