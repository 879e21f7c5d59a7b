#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kk_link::media {

// One piece of a warped media clock: `seconds` of real time at `rate` times real speed.
struct ClockSegment {
  double seconds = 0;
  double rate = 1;
  friend bool operator==(const ClockSegment&, const ClockSegment&) = default;
};

// The usable pieces of a KK_LINK_TEST_CLOCK value ("2:1, 1:0.5"); pieces that do not read are
// skipped.
std::vector<ClockSegment> parse_test_clock(std::string_view value);
// The segments of the environment variable, read now.
std::vector<ClockSegment> test_clock_from_env();

// Microseconds since an origin, optionally warped by repeating segments. Times are uptime
// seconds of the runtime's clock.
class MediaClock {
 public:
  MediaClock(double origin, std::vector<ClockSegment> segments) : origin_(origin), segments_(std::move(segments)) {}

  // Media time at the clock reading `now`.
  uint64_t at(double now) const;
  // When to look at media time `target` again, given the reading `now`: the moment it is
  // reached, or under a warped clock a tenth of the remaining media time ahead (early is
  // harmless, late is not, for any rate below 10).
  std::optional<double> instant(uint64_t target, double now) const;

  bool warped() const { return !segments_.empty(); }
  double origin() const { return origin_; }

 private:
  double origin_;
  std::vector<ClockSegment> segments_;
};

}  // namespace kk_link::media
