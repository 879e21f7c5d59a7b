#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kk_link_ffi {
class LinkSession;
struct TxTrace;
struct LinkStats;
}  // namespace kk_link_ffi

namespace kelo {

// One traced link session: a file of JSON lines in the trace folder, written by a thread of its
// own so that the latency-sensitive callers only serialise and hand over. The file closes
// when the last holder lets go, after every line handed over before.
class LinkTrace {
 public:
  static constexpr uint64_t folderBudget = 2'147'483'648;
  // A line the phone sent that is larger is not kept.
  static constexpr size_t maxPhoneRecord = 65'536;
  static constexpr double tick = 0.25;
  // How long handed-over lines may wait before the writer puts them in the file.
  static constexpr auto flushInterval = std::chrono::milliseconds(100);

  // Opens a trace for `label` (a device name) in `directory`, pruning the folder first; none
  // (with one log line) when the folder or the file cannot be made.
  static std::shared_ptr<LinkTrace> open(const std::string& directory, const std::string& label, Json session,
                                         Clock& clock = Clock::real());
  ~LinkTrace();
  LinkTrace(const LinkTrace&) = delete;
  LinkTrace& operator=(const LinkTrace&) = delete;

  const std::string& path() const { return path_; }
  // Adds "t" and "at" (uptime ms; none: now) and queues the line; a record with a number
  // that JSON cannot hold is dropped. Returns at once.
  void write(const std::string& kind, Json members, std::optional<double> at = std::nullopt);
  // Ties the session's media clock to uptime from now on and writes "clock".
  void syncClock(uint64_t mediaNowUs);
  // A media-clock time as uptime ms (three decimals).
  double uptimeMillis(uint64_t mediaUs) const;
  int64_t records() const;

  // The phone's "report" message as "phone", "rx" and "ph" lines.
  void tracePhone(const Json& message);
  Json txRecord(const kk_link_ffi::TxTrace& trace) const;
  static Json statsRecord(const kk_link_ffi::LinkStats& stats);

  // The peer's signal that its trace loop should end.
  struct Stop {
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
    void set();
  };
  // Writes "clock", "tx" and "stats" lines every 250 ms tick until `stop` is set or the session
  // closes, then the last "tx" lines and "end".
  void runLoop(kk_link_ffi::LinkSession& session, Stop& stop);

  // The folder budget: removes the oldest of this system's own trace files (regular files
  // named like one) until the rest fit in `maxBytes`; others are neither counted nor touched.
  static void prune(const std::string& directory, uint64_t maxBytes);
  // The device name with everything but letters, marks and numbers as "-", 40 characters at most.
  static std::string label(std::string_view name);
  // The file name for `label` opened at wall time `wallMillis`, local time.
  static std::string fileName(int64_t wallMillis, const std::string& label);

 private:
  LinkTrace(std::string path, int fd, Clock& clock);

  const std::string path_;
  int fd_;
  Clock& clock_;
  void writer();

  mutable std::mutex lock_;
  double mediaOffsetUs_ = 0;
  int64_t records_ = 0;
  // Lines waiting for the writer, in the order they were handed over; guarded by lock_. The
  // writer looks every flushInterval rather than being woken, so handing over is no system
  // call on the caller's thread.
  std::string pending_;
  bool closing_ = false;
  std::condition_variable closed_;
  std::thread writer_;
};

}  // namespace kelo
