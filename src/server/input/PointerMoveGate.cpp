#include "server/input/PointerMoveGate.h"

namespace kelo {

bool PointerMoveGate::accept(int64_t seq, double now) {
  if (last && now - last->at < runGap && seq < last->seq && last->seq - seq <= maxFallBack) {
    return false;
  }
  last = Last{seq, now};
  return true;
}

bool PointerMoveGate::Shared::accept(int64_t seq, double now) {
  std::lock_guard lock(lock_);
  return gate_.accept(seq, now);
}

PointerMoveGate::Shared& PointerMoveGate::shared() {
  static Shared gate;
  return gate;
}

}  // namespace kelo
