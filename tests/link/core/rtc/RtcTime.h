#pragma once

namespace kk_link::rtc::test {

// The time line of the WebRTC stack's tests. usrsctp keeps one clock per process, advanced by
// the largest time any association is given, so every test of this binary steps one line that
// never goes back. usrsctp (which resends on a timeout only what was sent one RTO ago by the
// wall clock) and OpenSSL's DTLS timer read gettimeofday(); while an RtcTime lives, this
// binary's gettimeofday() (RtcTime.cpp) answers from the line, so those timers follow it too.
class RtcTime {
 public:
  RtcTime();
  ~RtcTime();
  RtcTime(const RtcTime&) = delete;
  RtcTime& operator=(const RtcTime&) = delete;
  double now() const { return now_; }
  void advance(double seconds);

 private:
  double now_;
};

}  // namespace kk_link::rtc::test
