#include "server/audio/RunningMedian.h"

#include <algorithm>

namespace kelo {

RunningMedian::RunningMedian(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
  samples_.reserve(capacity_);
}

void RunningMedian::add(double sample) {
  if (samples_.size() < capacity_) {
    samples_.push_back(sample);
  } else {
    samples_[next_] = sample;
  }
  next_ = (next_ + 1) % capacity_;
}

void RunningMedian::clear() {
  samples_.clear();
  next_ = 0;
}

std::optional<double> RunningMedian::median() const {
  if (samples_.empty()) return std::nullopt;
  std::vector<double> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace kelo
