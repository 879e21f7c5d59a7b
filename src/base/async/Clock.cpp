#include "base/async/Clock.h"

#include <pthread.h>

#include <cmath>
#include <limits>

namespace kelo {

namespace {

std::chrono::steady_clock::time_point steadyPoint(double uptime) {
  // libstdc++'s steady_clock counts CLOCK_MONOTONIC from its zero, as now() does.
  auto span = std::chrono::duration<double>(std::isfinite(uptime) ? uptime : 1e12);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(span));
}

}  // namespace

void Clock::sleepUntil(double deadline) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  waitUntil(lock, cv, deadline, [] { return false; });
}

std::pair<TimerId, bool> TimerTable::add(double deadline, std::function<void()> fire) {
  TimerId id = nextId_++;
  bool first = due_.empty() || deadline < due_.begin()->first;
  due_.emplace(deadline, std::make_pair(id, std::move(fire)));
  deadlines_[id] = deadline;
  return {id, first};
}

bool TimerTable::remove(TimerId id) {
  auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return false;
  auto [first, last] = due_.equal_range(found->second);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      break;
    }
  }
  deadlines_.erase(found);
  return true;
}

double TimerTable::earliest() const {
  return due_.empty() ? std::numeric_limits<double>::infinity() : due_.begin()->first;
}

std::function<void()> TimerTable::takeDue(double limit, double* deadline) {
  if (due_.empty() || due_.begin()->first > limit) return nullptr;
  auto first = due_.begin();
  if (deadline) *deadline = first->first;
  auto fire = std::move(first->second.second);
  deadlines_.erase(first->second.first);
  due_.erase(first);
  return fire;
}

Clock& Clock::real() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may fire during exit
  return *clock;
}

// ---- RealClock

RealClock::RealClock() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kelo-timers");
    run();
  });
}

RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

double RealClock::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t RealClock::wallMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double RealClock::wallMillisPrecise() const {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TimerId RealClock::schedule(double deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  auto [id, earliest] = timers_.add(deadline, std::move(fire));
  if (earliest) wake_.notify_all();
  return id;
}

bool RealClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return timers_.remove(id);
}

void RealClock::waitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          double deadline) {
  cv.wait_until(lock, steadyPoint(deadline));
}

void RealClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (auto fire = timers_.takeDue(now())) {
      lock.unlock();
      fire();
      lock.lock();
      continue;
    }
    double next = timers_.earliest();
    if (std::isinf(next)) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, steadyPoint(next));
    }
  }
}

// ---- ManualClock

ManualClock::ManualClock(double start, int64_t wallStartMillis)
    : now_(start), wallOffset_(static_cast<double>(wallStartMillis) - start * 1000.0) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

int64_t ManualClock::wallMillis() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(std::llround(now_ * 1000.0 + wallOffset_));
}

double ManualClock::wallMillisPrecise() const {
  std::lock_guard lock(mutex_);
  return now_ * 1000.0 + wallOffset_;
}

TimerId ManualClock::schedule(double deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  return timers_.add(deadline, std::move(fire)).first;
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return timers_.remove(id);
}

size_t ManualClock::pending() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void ManualClock::advance(double seconds) { advanceTo(now() + seconds); }

void ManualClock::advanceTo(double target) {
  std::unique_lock lock(mutex_);
  double deadline = 0;
  while (auto fire = timers_.takeDue(target, &deadline)) {
    if (deadline > now_) now_ = deadline;
    lock.unlock();
    fire();
    lock.lock();
  }
  if (target > now_) now_ = target;
}

void ManualClock::waitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            double) {
  // A waiter cannot be told that a test moved the time, so it looks again every millisecond;
  // what it sees depends only on the manual time and its predicate.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

}  // namespace kelo
