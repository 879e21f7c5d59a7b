#pragma once

namespace kk_link::rtc::test {

// usrsctp keeps one clock per process, advanced by the largest time any association is given,
// so every test of this binary steps one time line that never goes back.
class RtcTime {
 public:
  RtcTime() : now_(line() += 100) {}
  ~RtcTime() { line() = now_ + 100; }
  double now() const { return now_; }
  void advance(double seconds) { now_ += seconds; }

 private:
  static double& line() {
    static double t = 1000;
    return t;
  }
  double now_;
};

}  // namespace kk_link::rtc::test
