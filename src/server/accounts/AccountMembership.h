#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "server/accounts/AccountHttp.h"
#include "server/accounts/RemoteDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// This computer's membership of a user account on an outside account server: the account,
// the server's signing keys, the revocation list last received and a device-code join in
// progress, kept in "account.json". Phones of the account come in by the server's tickets.
class AccountMembership {
 public:
  // One of the account server's Ed25519 signing keys; `x` stays as the server wrote it.
  struct Key {
    std::string kid;
    std::string x;
    std::optional<std::string> endorsement;
    bool operator==(const Key&) const = default;
  };

  // A revoked device: its tickets issued at or before `at` (seconds since 1970) are refused.
  struct Revocation {
    std::string id;
    int64_t at = 0;
    bool operator==(const Revocation&) const = default;
  };

  // Times are milliseconds since 1970.
  struct Record {
    std::string server;
    std::vector<Key> keys;
    std::string accountId;
    std::optional<std::string> accountName;
    std::string linkId;
    double joinedAt = 0;
    double since = 0;
    bool synced = false;
    int64_t version = 0;
    std::vector<Revocation> devices;
    std::optional<int64_t> disabled;
    bool operator==(const Record&) const = default;
  };

  // What this computer publishes to the account server.
  struct SelfInfo {
    std::string linkId;
    std::string name;
    std::vector<std::string> relays;
    std::vector<std::string> direct;
    Json info = Json::object();
  };

  // The account that approved a pending join.
  struct Claimant {
    std::string accountId;
    std::optional<std::string> accountName;
    std::optional<std::string> idpName;
    std::optional<std::string> by;
    bool operator==(const Claimant&) const = default;
  };

  struct PendingJoin {
    enum class State { waiting, approved, failed };
    std::string server;
    std::string userCode;
    std::string qr;
    double expiresAt = 0;  // milliseconds since 1970
    State state = State::waiting;
    std::optional<Claimant> claimant;
    std::optional<std::string> error;
    bool operator==(const PendingJoin&) const = default;
    static const char* stateText(State state);
  };

  // What a redeemed account ticket proves; times are seconds since 1970.
  struct TicketClaims {
    std::string account;
    std::string deviceId;
    std::string deviceName;
    int64_t iat = 0;
    int64_t sx = 0;
    bool operator==(const TicketClaims&) const = default;
  };

  // What membership operations throw: a refused join or request with an HTTP-like status
  // (400, 403, 409, 429, 502), or a refused account ticket with its code.
  class Failure : public std::runtime_error {
   public:
    enum class Kind { join, ticket };
    static Failure join(int64_t status, const std::string& message);
    static Failure ticket(const std::string& code);

    Kind kind() const { return kind_; }
    int64_t status() const { return status_; }
    // The ticket's refusal code; the message for a join.
    const std::string& code() const { return code_; }
    bool operator==(const Failure& other) const {
      return kind_ == other.kind_ && status_ == other.status_ && code_ == other.code_;
    }

   private:
    Failure(Kind kind, int64_t status, std::string code, const std::string& text)
        : std::runtime_error(text), kind_(kind), status_(status), code_(std::move(code)) {}
    Kind kind_;
    int64_t status_;
    std::string code_;
  };

  // The account namespace and the texts built on it.
  struct Wire {
    std::string ns;
    std::string joinKeyProofText(std::string_view server, std::string_view linkId,
                                 std::string_view key) const;
    std::string joinProofText(std::string_view server, std::string_view linkId,
                              std::string_view accountId, std::string_view deviceCode) const;
    std::string ticketType() const { return ns + "-ticket+jwt"; }
    std::string revocationsType() const { return ns + "-revocations+jwt"; }
    // "KeloLink" for "kelo": the Authorization scheme of a member's requests.
    std::string authorizationScheme() const;
    // The text a member's request is signed over: the namespace's line, the server, the
    // method and path as sent, the seconds and the b64url SHA-256 of the body.
    std::string computerText(std::string_view server, std::string_view method, std::string_view path,
                             int64_t seconds, std::string_view body) const;
  };

  struct Options {
    std::string path;
    std::string linkKeyPath;
    std::string ns = "kelo";
    Clock* clock = nullptr;        // the real clock when none is given
    AccountHttp* session = nullptr;  // the shared libcurl carrier when none is given
    std::function<std::optional<SelfInfo>()> selfInfo;
  };

  // Reads the membership file before it returns.
  explicit AccountMembership(Options options);
  // Ends the join poll and waits for it.
  ~AccountMembership();
  AccountMembership(const AccountMembership&) = delete;
  AccountMembership& operator=(const AccountMembership&) = delete;

  // Called after every change the status JSON shows, never with the lock held.
  void setOnChange(std::function<void()> onChange);

  const Wire& wire() const { return wire_; }
  const std::string& path() const { return path_; }
  // A record is held, or the file exists but cannot be used.
  bool joined() const;
  std::optional<PendingJoin> pending() const;
  std::optional<Record> record() const;
  // {"account": …} with "error" and "pending" when present.
  Json json() const;

  struct LinkKey {
    std::string seed;
    std::string publicKey;
    std::string linkId;  // 64 lower-case hex digits of the public key
  };
  // The link endpoint's key, read once and kept; nothing while the file is missing or is not
  // 32 bytes.
  std::optional<LinkKey> linkKey();
  // The b64url Ed25519 signature of `text`, when `linkId` is exactly the held key's.
  std::optional<std::string> sign(std::string_view linkId, std::string_view text);

  // A request as the member computer of `record`, signed with the link key; any status is
  // an answer, and a body that is no JSON object reads as {}. Throws Failure::join 409 when
  // the link key cannot sign as the record's link id (nothing is sent) and
  // AccountHttp::TransportError when no answer came.
  struct Answer {
    int64_t status = 0;
    Json body = Json::object();
  };
  Answer signedRequest(const Record& record, std::string_view method, std::string_view path,
                       const std::optional<Json>& body, double timeout);

  // Joining. Each refusal throws Failure::join with its status and message; a refused join
  // writes nothing.
  // One request with a join key handed over by a paired phone.
  void joinWithKey(std::string_view server, std::string_view key);
  // Asks the server for a user code and polls until the join is approved, refused or expired.
  PendingJoin startJoin(std::string_view server);
  // Takes the membership of the approved join.
  void confirmJoin();
  // Ends a pending join and declines it at its server; never fails.
  void cancelJoin();
  // The sync's wake-up call that a join left for it (and clears it).
  bool takeKicked();
  // The self body the server last received, in its serialized form.
  std::optional<std::string> sentSelf() const;

  // Keeping in step with the server while a member: the sync task publishes the self
  // information and long-polls the signed revocation list; `leave` ends the membership here
  // first and then tells the server.
  void start();
  void stop();
  // True when a record was removed or a broken file cleared; never fails.
  bool leave();
  // Fetches and applies the revocation list; throws Failure or AccountHttp::TransportError.
  void pull(const Record& record, int64_t wait);
  // Adopts the offered or fetched keys that a held key endorses; throws only transport
  // failures of the key-set fetch.
  void refreshKeys(const Record& record, const Json* offered);
  // Whether `endorsement` is a held key's signed statement for `key`.
  static bool endorsed(std::string_view endorsement, const Key& key, const std::vector<Key>& by, std::string_view ns);
  void tellSelf(const Record& record);
  // Tunables of the loop, in seconds; tests shorten nothing, they drive the clock.
  int64_t waitS = 25;
  double retryMin = 5.0;
  double retryMax = 300.0;

  // Checks a ticket that a phone of the account presents in its hello; each ticket is
  // accepted once. Throws Failure::ticket only.
  TicketClaims redeem(std::string_view ticket);
  static constexpr size_t replayCapacity = 20'000;

  // Whether a grant given at admission still lets its device in.
  bool ticketValid(const AccountGrant& grant);

  // The clock's whole seconds since 1970.
  int64_t nowSeconds() const;

  // Checks a compact EdDSA JWS of type `typ` signed by one of `keys` and issued by `issuer`,
  // and gives its claims; throws Failure::ticket.
  Json verify(std::string_view token, std::string_view typ, const std::vector<Key>& keys,
              std::string_view issuer) const;
  static Json verifyAt(std::string_view token, std::string_view typ, const std::vector<Key>& keys,
                       std::string_view issuer, int64_t now);
  // The header's "kid", read without any check.
  static std::optional<std::string> kid(std::string_view token);
  // One token part decoded as a JSON object.
  static std::optional<Json> partJson(std::string_view part);

  static std::string b64url(std::string_view bytes);
  // The canonical origin of an account-server address, or nothing.
  static std::optional<std::string> origin(std::string_view text);
  static Json selfBody(const SelfInfo& me);
  static std::string serialized(const Json& object);
  static std::optional<Key> cleanKey(const Json& value, std::string_view ns);
  std::optional<Key> cleanKey(const Json& value) const { return cleanKey(value, wire_.ns); }
  // Nothing for an absent or invalid list.
  static std::optional<std::vector<Revocation>> entries(const Json* value);
  static bool revoked(const Record& record, std::string_view device, int64_t iat);
  // A whole number without fraction or exponent that fits 64 bits.
  static std::optional<int64_t> integer(const Json& value);

  // The membership file: what a text holds, and the text of a record.
  struct FileRead {
    std::optional<Record> record;
    // The text is no record at all (logged), rather than one without a usable key.
    bool malformed = false;
  };
  static FileRead readFile(std::string_view text, std::string_view ns);
  static std::string fileText(const Record& record, std::string_view ns);

 private:
  struct PollSignal;
  void load();
  void saveLocked();
  Answer post(const std::string& url, const Json& body);
  void adopt(const std::string& server, const SelfInfo& me, const Json& answer);
  void pollJoin(uint64_t generation, std::shared_ptr<PollSignal> signal, double interval);
  // Sets the pending join of `generation` to failed with `error`, when it is still current.
  void failJoin(uint64_t generation, const std::string& error);
  void cancelPollLocked();
  void notifyChange();
  void setSync(std::optional<std::string> error);
  void run(std::shared_ptr<PollSignal> signal);
  // Waits `seconds` on the clock; false when the loop was stopped. A join's kick ends it early.
  bool idle(const std::shared_ptr<PollSignal>& signal, double seconds);

  const std::string path_;
  const Wire wire_;
  const std::string linkKeyPath_;
  const std::function<std::optional<SelfInfo>()> selfInfo_;
  Clock& clock_;
  AccountHttp& session_;

  mutable std::mutex lock_;
  std::optional<Record> rec_;
  bool broken_ = false;
  std::optional<std::string> syncError_;
  std::optional<PendingJoin> pendingJoin_;
  std::function<void()> onChange_;
  std::optional<LinkKey> cachedKey_;
  std::optional<std::string> sentSelf_;
  std::map<std::string, int64_t> seen_;  // "jti" → "exp" of accepted tickets
  std::string deviceCode_;
  bool kicked_ = false;
  // Each poll task has its generation; a new join or a cancellation moves it on, which ends
  // the task at its next look.
  uint64_t pollGeneration_ = 0;
  bool stopping_ = false;
  // Wakes the current poll task's sleep: its clock timer fired, or the task was cancelled.
  // Shared with the timer, which may outlive the task.
  struct PollSignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool fired = false;
    bool cancelled = false;
    bool kicked = false;
    TimerId timer = 0;  // the sleep on the clock, 0 when none
    void set(bool PollSignal::*flag);
  };
  std::shared_ptr<PollSignal> pollSignal_;
  std::shared_ptr<PollSignal> loopSignal_;
  std::thread loopThread_;
  double keysFetchedAt_ = -1e300;
  std::optional<double> syncAt_;
  std::vector<std::thread> pollThreads_;
};

}  // namespace kelo
