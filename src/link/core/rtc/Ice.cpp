#include "link/core/rtc/Ice.h"

#include <openssl/rand.h>

#include <algorithm>

namespace kk_link::rtc {

namespace {

std::string random_ice_chars(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes raw(n);
  RAND_bytes(raw.data(), int(n));
  std::string out;
  for (uint8_t b : raw) out += alphabet[b & 63];
  return out;
}

uint64_t random_u64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

TransactionId random_transaction() {
  TransactionId id;
  RAND_bytes(id.data(), int(id.size()));
  return id;
}

bool same_family(const SocketAddr& a, const SocketAddr& b) {
  return a.address().is_v4() == b.address().is_v4();
}

}  // namespace

const char* ice_state_text(IceState state) {
  switch (state) {
    case IceState::checking: return "checking";
    case IceState::connected: return "connected";
    case IceState::disconnected: return "disconnected";
    case IceState::failed: return "failed";
  }
  return "checking";
}

uint64_t Ice::Pair::priority(bool controlling) const {
  // RFC 8445 section 6.1.2.3, G being the controlling agent's candidate priority.
  uint64_t g = controlling ? local_priority : remote_priority;
  uint64_t d = controlling ? remote_priority : local_priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

Ice::Ice(IceRole role, IceSettings settings, double now)
    : role_(role), settings_(settings), tie_breaker_(random_u64()), ufrag_(random_ice_chars(8)),
      pwd_(random_ice_chars(24)), started_(now), next_check_(now) {}

void Ice::add_local_candidate(const Candidate& candidate) {
  if (!Candidate::usable_address(candidate.addr.address()) || candidate.addr.port() == 0)
    throw RtcError("candidate: address not usable");
  for (auto& c : local_)
    if (c.addr == candidate.addr) return;
  local_.push_back(candidate);
}

void Ice::restart() {
  old_ufrag_ = ufrag_;
  old_pwd_ = pwd_;
  ufrag_ = random_ice_chars(8);
  pwd_ = random_ice_chars(24);
}

uint32_t Ice::local_priority_for(const SocketAddr& base) const {
  for (auto& c : local_)
    if ((c.base ? *c.base : c.addr) == base && c.type == CandidateType::host) return c.priority;
  return Candidate::priority_for(CandidateType::host, base.address().is_v4() ? 65535 : 65000);
}

void Ice::set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<Candidate>& candidates,
                     double now) {
  bool restart = !remote_ufrag_.empty() && ufrag != remote_ufrag_;
  if (restart) {
    if (auto s = selected()) previous_ = s;
    selected_.reset();
    triggered_.clear();
    transactions_.clear();
    // What the peer's new ports told us before its description came is kept; the rest of the
    // old generation goes (the old selected path carries the data until a new pair wins).
    std::vector<Pair> early;
    for (auto& p : pairs_)
      if (p.heard == ufrag) {
        p.state = PairState::waiting;
        p.nominating = false;
        early.push_back(p);
      }
    pairs_ = std::move(early);
    std::erase_if(remote_, [&](const Candidate& c) {
      return std::none_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.remote == c.addr; });
    });
  }
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
  // Checks that came before the peer's credentials were known get their triggered check now.
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].heard == ufrag && pairs_[i].state == PairState::waiting) triggered_.push_back(i);
  for (auto& c : candidates) {
    if (c.component != 1) continue;
    remote_.push_back(c);
    // Checks go from the base of each local candidate: a server-reflexive one shares it.
    for (auto& l : local_) {
      SocketAddr base = l.base ? *l.base : l.addr;
      if (same_family(base, c.addr) && base.address().is_loopback() == c.addr.address().is_loopback())
        pair_for(base, c.addr, c.priority);
    }
  }
  start_checks(now);
}

void Ice::start_checks(double now) {
  started_ = now;
  next_check_ = now;
  if (state_ == IceState::failed) set_state(IceState::checking);
}

size_t Ice::pair_for(const SocketAddr& local, const SocketAddr& remote, uint32_t remote_priority) {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.local_priority = local_priority_for(local);
  p.remote_priority = remote_priority;
  pairs_.push_back(p);
  return pairs_.size() - 1;
}

bool Ice::accepts(const StunMessage& m) const {
  if (m.cls == StunClass::request) {
    auto user = m.text(stun_attr::username);
    if (!user) return false;
    auto starts = [&](const std::string& ufrag) { return !ufrag.empty() && user->starts_with(ufrag + ":"); };
    return starts(ufrag_) || starts(old_ufrag_);
  }
  if (m.cls == StunClass::success || m.cls == StunClass::error) return transactions_.count(m.transaction) > 0;
  return false;
}

bool Ice::checkable(const Pair& p) const {
  return p.state == PairState::waiting && (!p.heard || *p.heard == remote_ufrag_);
}

bool Ice::opening(double now) const {
  return settings_.opening_hops > 0 && role_ == IceRole::controlled && now - started_ < settings_.opening_seconds;
}

int Ice::hops_for(const Pair& p, bool consent, double now) const {
  return opening(now) && !consent && !p.heard ? settings_.opening_hops : 0;
}

bool Ice::knows(const SocketAddr& remote) const {
  for (auto& p : pairs_)
    if (p.remote == remote && (p.state == PairState::succeeded || p.heard)) return true;
  return previous_ && previous_->second == remote;
}

std::optional<std::pair<SocketAddr, SocketAddr>> Ice::selected() const {
  if (selected_) return std::make_pair(pairs_[*selected_].local, pairs_[*selected_].remote);
  return previous_;
}

const std::string& Ice::ufrag_for(const Pair& p) const {
  return !old_ufrag_.empty() && p.heard_as == old_ufrag_ ? old_ufrag_ : ufrag_;
}

void Ice::set_state(IceState state) {
  if (state_ == state) return;
  state_ = state;
  changes_.push_back(state);
}

void Ice::send_check(size_t index, bool nominate, bool consent, double now) {
  Pair& p = pairs_[index];
  StunMessage m;
  m.cls = StunClass::request;
  m.transaction = random_transaction();
  const std::string& ours = ufrag_for(p);
  m.add(stun_attr::username, remote_ufrag_ + ":" + ours);
  m.add_u32(stun_attr::priority, Candidate::priority_for(CandidateType::prflx, p.local.address().is_v4() ? 65535 : 65000));
  if (role_ == IceRole::controlling) {
    m.add_u64(stun_attr::ice_controlling, tie_breaker_);
    if (nominate) m.add(stun_attr::use_candidate, Bytes{});
  } else {
    m.add_u64(stun_attr::ice_controlled, tie_breaker_);
  }
  Transaction t;
  t.pair = index;
  t.nominate = nominate;
  t.consent = consent;
  t.local_ufrag = ours;
  t.sent = 1;
  t.first_sent = now;
  t.rto = settings_.first_rto;
  t.next = now + t.rto;
  t.data = Stun::encode(m, remote_pwd_, true);
  out_.push_back({p.local, p.remote, t.data, hops_for(p, consent, now)});
  if (!consent && p.state == PairState::waiting) p.state = PairState::in_progress;
  if (nominate) p.nominating = true;
  transactions_[m.transaction] = std::move(t);
}

void Ice::handle_stun(const StunMessage& m, ByteView data, const SocketAddr& source, const SocketAddr& destination,
                      double now) {
  if (m.method != kStunBinding) return;
  if (m.cls == StunClass::request) handle_request(m, data, source, destination, now);
  else if (m.cls == StunClass::success || m.cls == StunClass::error) handle_response(m, data, source, now);
}

void Ice::handle_request(const StunMessage& m, ByteView data, const SocketAddr& source, const SocketAddr& destination,
                         double now) {
  auto user = m.text(stun_attr::username).value_or("");
  const std::string* key = nullptr;
  if (!ufrag_.empty() && user.starts_with(ufrag_ + ":")) key = &pwd_;
  else if (!old_ufrag_.empty() && user.starts_with(old_ufrag_ + ":")) key = &old_pwd_;
  // An unknown ufrag or a wrong MESSAGE-INTEGRITY is dropped without an answer: a reply would
  // only tell a stranger that the port is live.
  if (!key || !Stun::check_integrity(data, m, *key)) return;
  // The peer's own ufrag: its current one, an older one (an old port's consent), or a newer one
  // its restart brings (its new ports check before its description reaches us).
  std::string theirs = user.substr(user.find(':') + 1);

  StunMessage reply;
  reply.transaction = m.transaction;
  auto theirs_controlling = m.u64(stun_attr::ice_controlling);
  auto theirs_controlled = m.u64(stun_attr::ice_controlled);
  bool conflict = false;
  if (role_ == IceRole::controlling && theirs_controlling) {
    if (tie_breaker_ >= *theirs_controlling) conflict = true;
    else role_ = IceRole::controlled;
  } else if (role_ == IceRole::controlled && theirs_controlled) {
    if (tie_breaker_ >= *theirs_controlled) role_ = IceRole::controlling;
    else conflict = true;
  }
  if (conflict) {
    reply.cls = StunClass::error;
    reply.add(stun_attr::error_code, Bytes{0, 0, 4, 87, 'R', 'o', 'l', 'e', ' ', 'C', 'o', 'n', 'f', 'l', 'i', 'c', 't'});
    out_.push_back({destination, source, Stun::encode(reply, *key, true)});
    return;
  }
  reply.cls = StunClass::success;
  reply.add(stun_attr::xor_mapped_address, Stun::address_value(source, &reply.transaction));
  out_.push_back({destination, source, Stun::encode(reply, *key, true)});

  // A source we have no candidate for is a peer-reflexive candidate (RFC 8445 7.3.1.3).
  uint32_t priority = m.u32(stun_attr::priority).value_or(0);
  bool known = false;
  for (auto& c : remote_) known |= c.addr == source;
  if (!known) {
    Candidate c;
    c.foundation = "prflx";
    c.addr = source;
    c.type = CandidateType::prflx;
    c.priority = priority;
    remote_.push_back(c);
  }
  size_t index = pair_for(destination, source, priority);
  Pair& p = pairs_[index];
  p.heard = theirs;
  p.heard_as = key == &pwd_ ? ufrag_ : old_ufrag_;
  bool nominating = role_ == IceRole::controlled && m.find(stun_attr::use_candidate);
  if (nominating) p.nominated = true;
  // A triggered check, so the pair becomes valid from our side as well; with the peer's
  // credentials only (a ufrag of its we do not know yet waits for its description, as a
  // check under the old one would only be refused).
  if ((p.state == PairState::waiting || p.state == PairState::failed) && has_remote() && theirs == remote_ufrag_) {
    p.state = PairState::waiting;
    if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end()) triggered_.push_front(index);
  }
  choose(now);
  // The peer nominates the pair in use under our current credentials: its restart is done
  // with, and the old ones have no more use. Its nominations elsewhere do not tell: the pair
  // in use may be one it still checks under the old ones.
  if (nominating && key == &pwd_ && selected_ == index) {
    old_ufrag_.clear();
    old_pwd_.clear();
  }
}

void Ice::handle_response(const StunMessage& m, ByteView data, const SocketAddr& source, double now) {
  auto it = transactions_.find(m.transaction);
  if (it == transactions_.end()) return;
  if (!Stun::check_integrity(data, m, remote_pwd_)) return;
  Transaction t = std::move(it->second);
  transactions_.erase(it);
  Pair& p = pairs_[t.pair];
  // Responses must come back from where the check went (RFC 8445 7.2.5.2.1).
  if (source != p.remote) return;
  if (m.cls == StunClass::error) {
    if (m.error_code() == 487) {
      role_ = role_ == IceRole::controlling ? IceRole::controlled : IceRole::controlling;
      p.state = PairState::waiting;
      triggered_.push_front(t.pair);
    } else if (!t.consent) {
      p.state = PairState::failed;
    }
    return;
  }
  if (t.sent == 1) rtt_ = now - t.first_sent;
  p.state = PairState::succeeded;
  if (t.nominate) {
    p.nominated = true;
    // Our nomination under our current credentials: the peer uses them.
    if (t.local_ufrag == ufrag_) {
      old_ufrag_.clear();
      old_pwd_.clear();
    }
  }
  if (selected_ && *selected_ == t.pair) {
    last_consent_ = now;
    if (state_ == IceState::disconnected) set_state(IceState::connected);
  }
  choose(now);
}

void Ice::choose(double now) {
  bool controlling = role_ == IceRole::controlling;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    if (p.state != PairState::succeeded) continue;
    if (controlling) {
      if (!p.nominated) continue;
    } else if (selected_ && pairs_[*selected_].nominated && !p.nominated) {
      continue;
    }
    if (!best || p.nominated > pairs_[*best].nominated ||
        (p.nominated == pairs_[*best].nominated && p.priority(controlling) > pairs_[*best].priority(controlling)))
      best = i;
  }
  if (controlling && !best) {
    // Regular nomination: the best valid pair gets a check with USE-CANDIDATE.
    bool nominating = false;
    std::optional<size_t> valid;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      nominating |= pairs_[i].nominating;
      if (pairs_[i].state == PairState::succeeded &&
          (!valid || pairs_[i].priority(true) > pairs_[*valid].priority(true)))
        valid = i;
    }
    if (valid && !nominating) send_check(*valid, true, false, now);
    return;
  }
  if (!best) return;
  if (controlling && selected_ && pairs_[*selected_].nominated) return;  // a nominated pair stays
  if (selected_ != best) {
    bool first = !selected_;
    selected_ = best;
    previous_.reset();
    if (first || state_ != IceState::connected) {
      last_consent_ = now;
      next_consent_ = now + settings_.consent_interval;
    }
  }
  if (state_ == IceState::checking || state_ == IceState::failed) set_state(IceState::connected);
}

void Ice::handle_timeout(double now) {
  // Retransmissions.
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    Transaction& t = it->second;
    if (t.next > now) {
      ++it;
      continue;
    }
    if (t.consent || t.sent > settings_.max_retransmits) {
      Pair& p = pairs_[t.pair];
      if (!t.consent && p.state == PairState::in_progress) p.state = PairState::failed;
      if (t.nominate) p.nominating = false;
      it = transactions_.erase(it);
      continue;
    }
    t.rto = std::min(t.rto * 2, settings_.max_rto);
    t.next = now + t.rto;
    ++t.sent;
    out_.push_back({pairs_[t.pair].local, pairs_[t.pair].remote, t.data, hops_for(pairs_[t.pair], t.consent, now)});
    ++it;
  }
  // One new check per pacing interval: triggered first, then the best waiting pair.
  if (has_remote() && now >= next_check_) {
    std::optional<size_t> next;
    while (!triggered_.empty() && !next) {
      size_t i = triggered_.front();
      triggered_.pop_front();
      if (i < pairs_.size() && checkable(pairs_[i])) next = i;
    }
    if (!next && opening(now)) {
      // While it opens its own router, the answering agent checks every pair at once, unpaced:
      // each check must have left before the peer's first one on that pair comes in, and the
      // peer checks as soon as it has the answer.
      bool sent = false;
      for (size_t i = 0; i < pairs_.size(); ++i)
        if (checkable(pairs_[i]) && !pairs_[i].heard) {
          send_check(i, false, false, now);
          sent = true;
        }
      if (sent) next_check_ = now + settings_.pacing;
    } else {
      if (!next) {
        for (size_t i = 0; i < pairs_.size(); ++i)
          if (checkable(pairs_[i]) &&
              (!next || pairs_[i].priority(role_ == IceRole::controlling) > pairs_[*next].priority(role_ == IceRole::controlling)))
            next = i;
      }
      if (next) {
        send_check(*next, false, false, now);
        next_check_ = now + settings_.pacing;
      }
    }
  }
  if (selected_) {
    if (now >= next_consent_) {
      send_check(*selected_, false, true, now);
      next_consent_ = now + settings_.consent_interval;
    }
    double silent = now - last_consent_;
    if (silent >= settings_.failed_after) set_state(IceState::failed);
    else if (silent >= settings_.disconnected_after && state_ == IceState::connected) set_state(IceState::disconnected);
  } else if (!previous_ && has_remote() && now - started_ >= settings_.failed_after) {
    set_state(IceState::failed);
  }
  choose(now);
}

std::optional<double> Ice::next_timeout() const {
  if (state_ == IceState::failed) return std::nullopt;
  std::optional<double> next;
  auto fold = [&](double t) { next = next ? std::min(*next, t) : t; };
  for (auto& [id, t] : transactions_) fold(t.next);
  if (has_remote()) {
    bool waiting = !triggered_.empty();
    for (auto& p : pairs_) waiting |= checkable(p);
    if (waiting) fold(next_check_);
  }
  if (selected_) {
    fold(next_consent_);
    fold(last_consent_ + (state_ == IceState::connected ? settings_.disconnected_after : settings_.failed_after));
  } else if (has_remote() && !previous_) {
    fold(started_ + settings_.failed_after);
  }
  return next;
}

}  // namespace kk_link::rtc
