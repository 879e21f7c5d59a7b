#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace kelo {

// What a sent picture was, as far as repairs care.
struct LinkFrameKind {
  enum class Kind { delta, key, refine, keepalive, recovery };
  Kind kind = Kind::delta;
  uint32_t base = 0;  // recovery: the reference it was predicted from

  static LinkFrameKind recovery(uint32_t base) { return {Kind::recovery, base}; }
};

// Which long-term references the phone holds and which repair it needs. `Token` is the
// encoder's handle of a reference. Frame numbers rise with every sent picture.
template <class Token>
struct LinkRecoveryBook {
  static constexpr size_t kept = 32;
  static constexpr double keyMinInterval = 0.5;

  std::deque<std::pair<uint32_t, Token>> references;  // oldest first
  std::deque<std::pair<uint32_t, uint32_t>> restarts;  // (frame, base); base 0: a key picture
  std::optional<std::pair<uint32_t, Token>> acknowledged;
  uint32_t newestDelivered = 0;
  bool keyWanted = false;
  bool recoveryWanted = false;
  double lastKeyAt = -std::numeric_limits<double>::infinity();
  std::optional<uint32_t> refreshing;

  void sent(uint32_t frame, LinkFrameKind kind, const std::optional<Token>& token, double now) {
    refreshing.reset();
    switch (kind.kind) {
      case LinkFrameKind::Kind::recovery:
        recoveryWanted = false;
        restarts.emplace_back(frame, kind.base);
        while (restarts.size() > kept) restarts.pop_front();
        break;
      case LinkFrameKind::Kind::key:
        lastKeyAt = now;
        keyWanted = false;
        recoveryWanted = false;
        references.clear();
        acknowledged.reset();
        restarts.clear();
        restarts.emplace_back(frame, 0);
        break;
      default:
        break;
    }
    if (token) {
      references.emplace_back(frame, *token);
      while (references.size() > kept) references.pop_front();
    }
  }

  // Whether the decoder went through picture `reference` to show `frame`.
  bool inChain(uint32_t reference, uint32_t frame) const {
    if (restarts.empty()) return false;
    uint32_t f = frame;
    for (;;) {
      const std::pair<uint32_t, uint32_t>* found = nullptr;
      for (auto it = restarts.rbegin(); it != restarts.rend(); ++it) {
        if (reference < it->first && it->first <= f) {
          found = &*it;
          break;
        }
      }
      if (!found) return reference >= restarts.front().first;
      f = found->second;
      if (f == 0 || f < reference) return false;
    }
  }

  void delivered(uint32_t frame) {
    if (frame <= newestDelivered) return;
    newestDelivered = frame;
    for (auto it = references.rbegin(); it != references.rend(); ++it) {
      if (it->first > frame || !inChain(it->first, frame)) continue;
      if (!acknowledged || it->first > acknowledged->first) acknowledged = *it;
      return;
    }
  }

  bool keyAllowed(double now) const { return now - lastKeyAt >= keyMinInterval; }

  bool repairDue(double now) const {
    return (keyWanted && keyAllowed(now)) || (recoveryWanted && (acknowledged || keyAllowed(now)));
  }

  // For the next encode: (force a key picture, refresh from the acknowledged reference).
  std::pair<bool, bool> nextEncode(double now) {
    refreshing.reset();
    if (keyWanted) return {keyAllowed(now), false};
    if (recoveryWanted) {
      if (acknowledged) {
        refreshing = acknowledged->first;
        return {false, true};
      }
      return {keyAllowed(now), false};
    }
    return {false, false};
  }
};

}  // namespace kelo
