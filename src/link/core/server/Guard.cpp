#include "link/core/server/Guard.h"

#include <algorithm>
#include <cstring>

#include "link/core/endpoint/Path.h"

namespace kk_link::guard {

namespace {

struct Entry {
  Instant since = 0;
  Source source;
  std::shared_ptr<sync::Notify> signal;
  bool placed = false;
  bool hello = false;
  Pool pool = Pool::Direct;
  bool sentAway = false;
};

using Key = std::pair<Kind, Source>;

constexpr size_t kSoftKeys = 1024;

}  // namespace

struct GuardState {
  GuardSettings settings;
  kelo::Clock* clock;
  mutable std::mutex mutex;
  std::map<Key, std::deque<Instant>> failures;
  std::map<Key, Instant> blocks;
  std::map<uint64_t, Entry> handshakes;
  uint64_t sessions = 0;
  uint64_t nextId = 0;

  bool evictable(const Entry& e, Pool pool) const { return e.placed && !e.hello && e.pool == pool; }

  // The oldest evictable entry of `pool`, optionally of one source.
  std::map<uint64_t, Entry>::iterator oldest(Pool pool, const Source* source) {
    auto best = handshakes.end();
    for (auto it = handshakes.begin(); it != handshakes.end(); ++it) {
      if (!evictable(it->second, pool)) continue;
      if (source && it->second.source != *source) continue;
      if (best == handshakes.end() || it->second.since < best->second.since) best = it;
    }
    return best;
  }

  void sendAway(std::map<uint64_t, Entry>::iterator it) {
    if (it->second.placed) --sessions;
    it->second.signal->notify_one();
    handshakes.erase(it);
  }

  std::optional<Refusal> place(Pool pool, const Source& source) {
    size_t same = 0, inpool = 0;
    for (auto& [id, e] : handshakes) {
      if (!e.placed || e.pool != pool) continue;
      ++inpool;
      if (!source.is_none() && e.source == source) ++same;
    }
    bool poolEvictable = oldest(pool, nullptr) != handshakes.end();
    if (sessions >= settings.maxSessions && !poolEvictable) return Refusal::TooManySessions;
    if (same >= settings.maxPerSource) {
      auto it = oldest(pool, &source);
      if (it == handshakes.end()) return Refusal::TooManyUnauthenticated;
      sendAway(it);
    } else if (inpool >= settings.maxUnauthenticated && !poolEvictable) {
      return Refusal::TooManyUnauthenticated;
    }
    inpool = 0;
    for (auto& [id, e] : handshakes)
      if (e.placed && e.pool == pool) ++inpool;
    if (inpool >= settings.maxUnauthenticated) {
      auto it = oldest(pool, nullptr);
      if (it != handshakes.end()) sendAway(it);
    }
    if (sessions >= settings.maxSessions) {
      auto it = oldest(pool, nullptr);
      if (it != handshakes.end()) sendAway(it);
    }
    return std::nullopt;
  }
};

const char* name(Kind k) { return k == Kind::Quic ? "Quic" : "WebRtc"; }

const char* name(Refusal r) {
  switch (r) {
    case Refusal::Blocked: return "Blocked";
    case Refusal::TooManySessions: return "TooManySessions";
    default: return "TooManyUnauthenticated";
  }
}

Source Source::endpoint(std::string_view id32) {
  Source s;
  s.type = Type::Endpoint;
  std::memcpy(s.bytes.data(), id32.data(), std::min<size_t>(32, id32.size()));
  return s;
}

Guard::Guard(GuardSettings settings, kelo::Clock& clock) : state_(std::make_shared<GuardState>()), clock_(&clock) {
  state_->settings = std::move(settings);
  state_->clock = &clock;
}

const GuardSettings& Guard::settings() const { return state_->settings; }

bool Guard::is_exempt(const asio::ip::address& addr) const {
  auto a = path::unmap(addr);
  const auto& s = state_->settings;
  if (s.exemptLoopback && a.is_loopback()) return true;
  for (const auto& e : s.exempt) {
    if (a.is_v4()) {
      if (path::unmap(e).is_v4() && path::unmap(e) == a) return true;
    } else if (e.is_v6() && !e.to_v6().is_v4_mapped() && e == a) {
      return true;
    }
  }
  return false;
}

Source Guard::source_of(const asio::ip::address& addr) const {
  if (is_exempt(addr)) return Source::none();
  auto a = path::unmap(addr);
  Source s;
  if (a.is_v4()) {
    s.type = Source::Type::Ip4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), s.bytes.begin());
  } else {
    s.type = Source::Type::Ip6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), s.bytes.begin());
    bool whole = (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
    if (!whole) std::fill(s.bytes.begin() + 8, s.bytes.begin() + 16, 0);
  }
  return s;
}

bool Guard::is_blocked_as_at(Kind kind, const Source& s, Instant now) const {
  if (s.is_none()) return false;
  std::lock_guard lock(state_->mutex);
  auto it = state_->blocks.find({kind, s});
  if (it == state_->blocks.end()) return false;
  if (it->second > now) return true;
  state_->blocks.erase(it);
  return false;
}

bool Guard::failed_as_at(Kind kind, const Source& s, Instant now) {
  if (s.is_none()) return false;
  auto& st = *state_;
  std::lock_guard lock(st.mutex);
  Key key{kind, s};
  auto& list = st.failures[key];
  double window = std::chrono::duration<double>(st.settings.failureWindowMs).count();
  std::erase_if(list, [&](Instant t) { return std::max(0.0, now - t) >= window; });
  list.push_back(now);
  if (list.size() >= st.settings.failureLimit) {
    st.failures.erase(key);
    st.blocks[key] = now + std::chrono::duration<double>(st.settings.cooldownMs).count();
    if (st.blocks.size() > kSoftKeys) std::erase_if(st.blocks, [&](const auto& kv) { return !(kv.second > now); });
    return true;
  }
  if (st.failures.size() > kSoftKeys) {
    auto victim = st.failures.end();
    for (auto it = st.failures.begin(); it != st.failures.end(); ++it) {
      if (it->second.empty()) {
        victim = it;
        break;
      }
      if (victim == st.failures.end() || it->second.back() < victim->second.back()) victim = it;
    }
    if (victim != st.failures.end()) st.failures.erase(victim);
  }
  return false;
}

Admission Guard::admit_at(const std::optional<asio::ip::address>& address, Instant now) {
  if (address && is_blocked_at(*address, now)) return Refusal::Blocked;
  auto& st = *state_;
  std::lock_guard lock(st.mutex);
  size_t pending = 0;
  auto oldest = st.handshakes.end();
  for (auto it = st.handshakes.begin(); it != st.handshakes.end(); ++it) {
    if (it->second.placed) continue;
    ++pending;
    if (oldest == st.handshakes.end() || it->second.since < oldest->second.since) oldest = it;
  }
  if (pending >= st.settings.maxPending && oldest != st.handshakes.end()) st.sendAway(oldest);
  uint64_t id = st.nextId++;
  auto signal = std::make_shared<sync::Notify>();
  Entry e;
  e.since = now;
  e.signal = signal;
  e.pool = address ? Pool::Direct : Pool::Relayed;
  st.handshakes.emplace(id, std::move(e));
  return PermitPtr(new Permit(state_, signal, id, Permit::Stage::Pending));
}

Admission Guard::admit_offer(const std::optional<asio::ip::address>& address, const Source& source) {
  Instant now = clock_->now();
  if (address && is_blocked_as_at(Kind::WebRtc, source_of(*address), now)) return Refusal::Blocked;
  auto& st = *state_;
  std::lock_guard lock(st.mutex);
  if (auto refusal = st.place(Pool::Offer, source)) return *refusal;
  uint64_t id = st.nextId++;
  auto signal = std::make_shared<sync::Notify>();
  Entry e;
  e.since = now;
  e.source = source;
  e.signal = signal;
  e.placed = true;
  e.hello = true;
  e.pool = Pool::Offer;
  st.handshakes.emplace(id, std::move(e));
  ++st.sessions;
  return PermitPtr(new Permit(state_, signal, id, Permit::Stage::Placed));
}

uint64_t Guard::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}
size_t Guard::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes.size();
}
size_t Guard::failure_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures.size();
}
size_t Guard::block_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->blocks.size();
}

Permit::Permit(std::shared_ptr<GuardState> state, std::shared_ptr<sync::Notify> signal, uint64_t id, Stage stage)
    : state_(std::move(state)), signal_(std::move(signal)), id_(id), stage_(stage) {}

Permit::~Permit() {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handshakes.find(id_);
  switch (stage_) {
    case Stage::Pending:
      if (it != state_->handshakes.end()) state_->handshakes.erase(it);
      break;
    case Stage::Placed:
      if (it != state_->handshakes.end()) {
        state_->handshakes.erase(it);
        --state_->sessions;
      }
      break;
    case Stage::Authenticated: --state_->sessions; break;
  }
}

std::optional<Refusal> Permit::handshake_done_at(Pool pool, Source source, Instant now) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handshakes.find(id_);
  if (stage_ != Stage::Pending || it == state_->handshakes.end()) return Refusal::TooManyUnauthenticated;
  if (auto refusal = state_->place(pool, source)) return refusal;
  // place() may have sent entries away but never a pending one.
  it = state_->handshakes.find(id_);
  it->second.placed = true;
  it->second.pool = pool;
  it->second.source = source;
  it->second.since = now;
  ++state_->sessions;
  stage_ = Stage::Placed;
  return std::nullopt;
}

std::optional<Refusal> Permit::handshake_done(Pool pool, Source source) {
  return handshake_done_at(pool, source, state_->clock->now());
}

bool Permit::hello_received() {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handshakes.find(id_);
  if (stage_ != Stage::Placed || it == state_->handshakes.end()) return false;
  it->second.hello = true;
  return true;
}

bool Permit::authenticated() {
  std::lock_guard lock(state_->mutex);
  if (stage_ == Stage::Authenticated) return true;
  auto it = state_->handshakes.find(id_);
  if (stage_ != Stage::Placed || it == state_->handshakes.end()) return false;
  state_->handshakes.erase(it);
  stage_ = Stage::Authenticated;
  return true;
}

bool Permit::was_sent_away() const {
  std::lock_guard lock(state_->mutex);
  return stage_ != Stage::Authenticated && !state_->handshakes.count(id_);
}

asio::awaitable<void> Permit::sent_away() {
  co_await signal_->notified();
  // Keep the permit for a later waiter too.
  signal_->notify_one();
}

}  // namespace kk_link::guard
