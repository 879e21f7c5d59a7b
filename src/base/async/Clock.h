#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kelo {

using TimerId = uint64_t;

// Scheduled calls by deadline; not locked (each clock guards its own).
class TimerTable {
 public:
  // Returns the new id and whether the call is now the earliest.
  std::pair<TimerId, bool> add(double deadline, std::function<void()> fire);
  bool remove(TimerId id);
  // The earliest deadline; infinity when empty.
  double earliest() const;
  // Takes out the earliest call when its deadline is at or before `limit`.
  std::function<void()> takeDue(double limit, double* deadline = nullptr);
  size_t size() const { return due_.size(); }

 private:
  std::multimap<double, std::pair<TimerId, std::function<void()>>> due_;
  std::map<TimerId, double> deadlines_;
  TimerId nextId_ = 1;
};

// Every "now", sleep and timer of the process goes through a Clock, so tests drive time by
// hand. Uptime is monotonic seconds; wall time is milliseconds since 1970.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual double now() const = 0;
  virtual int64_t wallMillis() const = 0;
  // Wall time with its fraction of a millisecond: stamps compared across threads within a
  // frame interval need more than whole milliseconds.
  virtual double wallMillisPrecise() const { return static_cast<double>(wallMillis()); }

  // Calls `fire` once at or after `deadline` (uptime seconds). The real clock calls it on its
  // timer thread; the manual clock calls it inside advance(). `fire` must be short.
  virtual TimerId schedule(double deadline, std::function<void()> fire) = 0;
  // False when the call already ran (or is running) or the id is unknown.
  virtual bool cancel(TimerId id) = 0;

  // True for the manual clock: timer handlers then run to completion inside advance().
  virtual bool isManual() const { return false; }

  // Waits on `cv` (with `lock` held) until `pred()` holds or now() reaches `deadline`.
  // Returns pred().
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                 Pred pred) {
    while (!pred()) {
      double left = deadline - now();
      if (!(left > 0)) return pred();
      waitSlice(lock, cv, deadline);
    }
    return true;
  }

  // Blocks the calling thread until now() reaches `deadline`.
  void sleepUntil(double deadline);
  void sleepFor(double seconds) { sleepUntil(now() + seconds); }

  // The process's real clock.
  static Clock& real();

 protected:
  // One wait on `cv` that ends by `deadline` at the latest (a spurious return is fine).
  virtual void waitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         double deadline) = 0;
};

// CLOCK_MONOTONIC uptime, system wall time, one timer thread "kelo-timers".
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;

  double now() const override;
  int64_t wallMillis() const override;
  double wallMillisPrecise() const override;
  TimerId schedule(double deadline, std::function<void()> fire) override;
  bool cancel(TimerId id) override;

 protected:
  void waitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 double deadline) override;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  TimerTable timers_;
  bool stopping_ = false;
  std::thread thread_;
};

// Time moves only when a test says so. advance() fires every scheduled call whose deadline it
// passes, in deadline order, with now() set to that deadline while it runs.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1000.0, int64_t wallStartMillis = 1'700'000'000'000);

  double now() const override;
  int64_t wallMillis() const override;
  double wallMillisPrecise() const override;
  TimerId schedule(double deadline, std::function<void()> fire) override;
  bool cancel(TimerId id) override;
  bool isManual() const override { return true; }

  void advance(double seconds);
  void advanceTo(double uptime);
  // Scheduled calls not yet fired.
  size_t pending() const;

 protected:
  void waitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 double deadline) override;

 private:
  mutable std::mutex mutex_;
  double now_;
  double wallOffset_;
  TimerTable timers_;
};

}  // namespace kelo
