#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace kelo {

// The median of the last `capacity` samples.
class RunningMedian {
 public:
  explicit RunningMedian(size_t capacity);

  void add(double sample);
  // Empties the window, keeping its storage.
  void clear();
  std::optional<double> median() const;
  size_t count() const { return samples_.size(); }

 private:
  size_t capacity_;
  std::vector<double> samples_;
  size_t next_ = 0;
};

}  // namespace kelo
