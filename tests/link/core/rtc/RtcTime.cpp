#include "link/core/rtc/RtcTime.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace kk_link::rtc::test {

namespace {

double& line() {
  static double t = 1000;
  return t;
}

// Seconds since 1970 of the line's start while a test's time line is in use; 0 otherwise.
std::atomic<double> fake_wall{0};
constexpr double kEpoch = 1.8e9;

}  // namespace

RtcTime::RtcTime() : now_(line() += 100) { fake_wall = kEpoch + now_; }

RtcTime::~RtcTime() {
  line() = now_ + 100;
  fake_wall = 0;
}

void RtcTime::advance(double seconds) {
  now_ += seconds;
  fake_wall = kEpoch + now_;
}

}  // namespace kk_link::rtc::test

// Shared libraries bind gettimeofday to the executable's definition before glibc's.
extern "C" int gettimeofday(struct timeval* tv, void*) {
  double fake = kk_link::rtc::test::fake_wall.load();
  if (fake > 0) {
    tv->tv_sec = time_t(fake);
    tv->tv_usec = suseconds_t((fake - double(tv->tv_sec)) * 1e6);
    return 0;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}
