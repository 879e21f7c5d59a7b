#include "base/Clock.h"

#include <pthread.h>

#include <cmath>

namespace kelo {

namespace {

std::chrono::steady_clock::time_point steadyPoint(double uptime) {
  // libstdc++'s steady_clock counts CLOCK_MONOTONIC from its zero, as now() does.
  auto span = std::chrono::duration<double>(std::isfinite(uptime) ? uptime : 1e12);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(span));
}

bool eraseScheduled(std::multimap<double, std::pair<TimerId, std::function<void()>>>& due,
                    std::map<TimerId, double>& deadlines, TimerId id) {
  auto found = deadlines.find(id);
  if (found == deadlines.end()) return false;
  auto [first, last] = due.equal_range(found->second);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == id) {
      due.erase(it);
      break;
    }
  }
  deadlines.erase(found);
  return true;
}

}  // namespace

void Clock::sleepUntil(double deadline) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  waitUntil(lock, cv, deadline, [] { return false; });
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

TimerId RealClock::schedule(double deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  bool earliest = due_.empty() || deadline < due_.begin()->first;
  due_.emplace(deadline, std::make_pair(id, std::move(fire)));
  deadlines_[id] = deadline;
  if (earliest) wake_.notify_all();
  return id;
}

bool RealClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return eraseScheduled(due_, deadlines_, id);
}

void RealClock::waitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          double deadline) {
  cv.wait_until(lock, steadyPoint(deadline));
}

void RealClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > now()) {
      wake_.wait_until(lock, steadyPoint(first->first));
      continue;
    }
    auto fire = std::move(first->second.second);
    deadlines_.erase(first->second.first);
    due_.erase(first);
    lock.unlock();
    fire();
    lock.lock();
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

TimerId ManualClock::schedule(double deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  due_.emplace(deadline, std::make_pair(id, std::move(fire)));
  deadlines_[id] = deadline;
  return id;
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return eraseScheduled(due_, deadlines_, id);
}

size_t ManualClock::pending() const {
  std::lock_guard lock(mutex_);
  return due_.size();
}

void ManualClock::advance(double seconds) { advanceTo(now() + seconds); }

void ManualClock::advanceTo(double target) {
  std::unique_lock lock(mutex_);
  while (!due_.empty() && due_.begin()->first <= target) {
    auto first = due_.begin();
    if (first->first > now_) now_ = first->first;
    auto fire = std::move(first->second.second);
    deadlines_.erase(first->second.first);
    due_.erase(first);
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
