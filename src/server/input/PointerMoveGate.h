#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace kelo {

// Drops pointer moves that arrive out of order: a move is stale when it is numbered below the
// last accepted one by at most 999 and comes less than 2 s after it. Anything else starts or
// continues a run (a client that restarted falls back further or pauses longer).
struct PointerMoveGate {
  struct Last {
    int64_t seq = 0;
    double at = 0;  // uptime seconds
  };
  std::optional<Last> last;

  static constexpr double runGap = 2.0;
  static constexpr int64_t maxFallBack = 999;

  // True when accepted (and recorded); a stale move leaves the gate unchanged.
  bool accept(int64_t seq, double now);

  class Shared;
  static Shared& shared();
};

// The one gate of the process, shared by all clients, with its lock.
class PointerMoveGate::Shared {
 public:
  bool accept(int64_t seq, double now);

 private:
  std::mutex lock_;
  PointerMoveGate gate_;
};

}  // namespace kelo
