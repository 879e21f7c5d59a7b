#include "server/host/http/ConnectionThreads.h"

#include <algorithm>
#include <thread>

namespace kelo {

ConnectionThreads::ConnectionThreads(size_t maxParked, std::chrono::milliseconds parkTime)
    : maxParked_(maxParked), parkTime_(parkTime) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  ending_ = true;
  for (Slot* slot : parked_) slot->wake.notify_one();
  parkedChanged_.wait(lock, [&] { return live_ == 0; });
}

ConnectionThreads& ConnectionThreads::shared() {
  // Never destroyed: parked threads wait on it until the process ends.
  static auto* threads = new ConnectionThreads(32, std::chrono::seconds(10));
  return *threads;
}

void ConnectionThreads::run(std::function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    if (!parked_.empty()) {
      Slot* slot = parked_.back();
      parked_.pop_back();
      slot->job = std::move(job);
      lock.unlock();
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
    parkedChanged_.notify_all();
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
      --live_;
      parkedChanged_.notify_all();
      return;
    }
    parked_.push_back(&slot);
    parkedChanged_.notify_all();
    slot.wake.wait_for(lock, parkTime_, [&] { return slot.job != nullptr || ending_; });
    if (!slot.job) {
      // Parked long enough with nothing to do (or the pool ends): the thread ends.
      parked_.erase(std::find(parked_.begin(), parked_.end(), &slot));
      --live_;
      parkedChanged_.notify_all();
      return;
    }
  }
}

size_t ConnectionThreads::parked() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

bool ConnectionThreads::waitParked(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return parkedChanged_.wait_for(lock, timeout, [&] { return parked_.size() >= count; });
}

}  // namespace kelo
