#include "server/video/stream/RefineSchedule.h"

namespace kelo {

RefineSchedule RefineSchedule::from(const StreamTuning& tuning) {
  RefineSchedule schedule;
  schedule.idle = tuning.refineIdle;
  schedule.every = tuning.refineEvery;
  schedule.limit = tuning.videoRefines;
  schedule.smallLimit = tuning.refineSmallInARow;
  return schedule;
}

void RefineSchedule::noteRefined(double at, std::optional<int64_t> bytes, double budget) {
  count += 1;
  if (bytes && static_cast<double>(*bytes) <= budget) {
    smallInARow += 1;
  } else {
    smallInARow = 0;
  }
  if (count >= limit || smallInARow >= smallLimit) {
    next.reset();
  } else {
    next = at + every;
  }
}

void RefineSchedule::restart(double at) {
  next = limit < 1 ? std::nullopt : std::optional<double>(at + idle);
  count = 0;
  smallInARow = 0;
}

}  // namespace kelo
