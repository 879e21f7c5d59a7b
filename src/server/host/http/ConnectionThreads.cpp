#include "server/host/http/ConnectionThreads.h"

#include "base/system/Memory.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kelo {

ConnectionThreads::ConnectionThreads(size_t maxParked, std::chrono::milliseconds parkTime, Clock& clock,
                                     std::function<void()> afterCrowd)
    : maxParked_(maxParked),
      parkSeconds_(std::chrono::duration<double>(parkTime).count()),
      clock_(clock),
      afterCrowd_(std::move(afterCrowd)) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  ending_ = true;
  for (Slot* slot : parked_) slot->wake.notify_one();
  changed_.wait(lock, [&] { return live_ == 0; });
}

ConnectionThreads& ConnectionThreads::shared() {
  // Never destroyed: parked threads wait on it until the process ends. The threads of a crowd
  // leave their memory in the allocator's heaps, which keep it until they are trimmed.
  static auto* threads = new ConnectionThreads(32, sharedParkTime, Clock::real(), [] { Memory::returnFreed(); });
  return *threads;
}

void ConnectionThreads::run(std::function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    if (!parked_.empty()) {
      Slot* slot = parked_.back();
      parked_.pop_back();
      slot->job = std::move(job);
      // Under the lock: a parked thread that wakes on its own sees the job, runs it and may end,
      // and its slot (with this condition variable) goes with it.
      slot->wake.notify_one();
      return;
    }
    ++live_;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable {
      Slot slot;
      slot.job = std::move(job);
      loop(slot);
    }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --live_;
    changed_.notify_all();
    throw;
  }
}

void ConnectionThreads::loop(Slot& slot) {
  for (;;) {
    {
      auto job = std::move(slot.job);
      slot.job = nullptr;
      job();
    }
    std::unique_lock lock(mutex_);
    if (parked_.size() >= maxParked_ || ending_) {
      if (!ending_) crowdEnd_ = parkings_ + 1;
      --live_;
      changed_.notify_all();
      return;
    }
    slot.parkedAs = ++parkings_;
    parked_.push_back(&slot);
    changed_.notify_all();
    clock_.waitUntil(lock, slot.wake, clock_.now() + parkSeconds_, [&] { return slot.job != nullptr || ending_; });
    if (slot.job) continue;
    // Parked long enough with nothing to do (or the pool ends): the thread ends.
    parked_.erase(std::find(parked_.begin(), parked_.end(), &slot));
    bool crowdGone = crowdEnd_ != 0 && !ending_ && (parked_.empty() || parked_.front()->parkedAs >= crowdEnd_);
    if (crowdGone) {
      crowdEnd_ = 0;
      if (afterCrowd_) {
        lock.unlock();
        afterCrowd_();
        lock.lock();
      }
    }
    --live_;
    changed_.notify_all();
    return;
  }
}

size_t ConnectionThreads::parked() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

size_t ConnectionThreads::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool ConnectionThreads::waitParked(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return parked_.size() >= count; });
}

bool ConnectionThreads::waitThreads(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return live_ <= count; });
}

}  // namespace kelo
