#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/Clock.h"
#include "link/core/async/Notify.h"

namespace kk_link::guard {

// Monotonic instants in seconds (the kelo clock's uptime).
using Instant = double;

struct GuardSettings {
  uint32_t failureLimit = 10;
  std::chrono::milliseconds failureWindowMs{60'000};
  std::chrono::milliseconds cooldownMs{300'000};
  uint32_t maxSessions = 32;
  uint32_t maxUnauthenticated = 4;
  std::vector<asio::ip::address> exempt;
  uint32_t maxPerSource = 2;
  uint32_t maxPending = 32;
  bool exemptLoopback = true;
};

enum class Kind { Quic, WebRtc };
enum class Pool { Direct = 0, Relayed = 1, Offer = 2 };
enum class Refusal { Blocked, TooManySessions, TooManyUnauthenticated };
const char* name(Kind k);
const char* name(Refusal r);

// The key a peer is counted under.
struct Source {
  enum class Type : uint8_t { None, Ip4, Ip6, Endpoint };
  Type type = Type::None;
  std::array<uint8_t, 32> bytes{};

  static Source none() { return {}; }
  static Source endpoint(std::string_view id32);
  bool is_none() const { return type == Type::None; }
  auto operator<=>(const Source&) const = default;
};

class Guard;

// One admitted handshake's place; released when destroyed.
class Permit {
 public:
  enum class Stage { Pending = 0, Placed = 1, Authenticated = 2 };
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  std::optional<Refusal> handshake_done_at(Pool pool, Source source, Instant now);
  std::optional<Refusal> handshake_done(Pool pool, Source source);
  bool hello_received();
  bool authenticated();
  // Completes once the guard has sent this permit away (at once when it already did).
  asio::awaitable<void> sent_away();
  bool was_sent_away() const;
  Stage stage() const { return stage_; }
  uint64_t id() const { return id_; }

 private:
  friend class Guard;
  Permit(std::shared_ptr<struct GuardState> state, std::shared_ptr<sync::Notify> signal, uint64_t id, Stage stage);
  std::shared_ptr<struct GuardState> state_;
  std::shared_ptr<sync::Notify> signal_;
  uint64_t id_;
  Stage stage_;
};

using PermitPtr = std::unique_ptr<Permit>;
using Admission = std::variant<PermitPtr, Refusal>;

// Admission of incoming connections and offers: bounded pools of handshakes with eviction of
// the oldest silent one, a session bound, and per-source failure blocks. Pure state, no I/O;
// `_at` operations take the time.
class Guard {
 public:
  explicit Guard(GuardSettings settings = {}, kelo::Clock& clock = kelo::Clock::real());

  Source source_of(const asio::ip::address& a) const;
  bool is_exempt(const asio::ip::address& a) const;
  bool is_blocked_as_at(Kind kind, const Source& s, Instant now) const;
  bool is_blocked_as(Kind kind, const Source& s) const { return is_blocked_as_at(kind, s, clock_->now()); }
  bool is_blocked_at(const asio::ip::address& a, Instant now) const {
    return is_blocked_as_at(Kind::Quic, source_of(a), now);
  }
  // True when this failure started a block.
  bool failed_as_at(Kind kind, const Source& s, Instant now);
  Admission admit_at(const std::optional<asio::ip::address>& address, Instant now);
  Admission admit(const std::optional<asio::ip::address>& address) { return admit_at(address, clock_->now()); }
  Admission admit_offer(const std::optional<asio::ip::address>& address, const Source& source);

  // For statistics and tests.
  uint64_t sessions() const;
  size_t handshakes() const;
  size_t failure_keys() const;
  size_t block_keys() const;
  const GuardSettings& settings() const;
  kelo::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<GuardState> state_;
  kelo::Clock* clock_;
};

}  // namespace kk_link::guard
