#pragma once

// Wall-clock bounds in tests are safety nets for events that should come long before them. A
// run that is slowed as a whole (a sanitizer's instrumentation, a machine under load) widens
// every such bound by one factor: KELO_TEST_TIME_SCALE (default 1), times 3 under
// AddressSanitizer and 4 under ThreadSanitizer.

#include <chrono>
#include <cstdlib>

namespace kelo::testing {

inline double timeScale() {
  static const double scale = [] {
    double factor = 1;
    if (const char* text = std::getenv("KELO_TEST_TIME_SCALE")) {
      char* end = nullptr;
      double given = std::strtod(text, &end);
      if (end != text && given >= 1 && given <= 100) factor = given;
    }
#if defined(KELO_TSAN)
    factor *= 4;
#elif defined(KELO_SANITIZE)
    factor *= 3;
#endif
    return factor;
  }();
  return scale;
}

// A bound widened by the factor, in the bound's own unit.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration<Rep, Period>(static_cast<Rep>(static_cast<double>(bound.count()) * timeScale()));
}

inline int scaledMillis(int millis) { return static_cast<int>(millis * timeScale()); }
inline double scaledSeconds(double seconds) { return seconds * timeScale(); }

}  // namespace kelo::testing
