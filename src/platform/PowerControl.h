#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace kelo::platform {

// Keeps the displays from idling to sleep while it lives.
class SleepAssertion {
 public:
  SleepAssertion() = default;
  explicit SleepAssertion(std::function<void()> release) : release_(std::move(release)) {}
  SleepAssertion(SleepAssertion&& other) noexcept
      : release_(std::exchange(other.release_, nullptr)) {}
  SleepAssertion& operator=(SleepAssertion&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  SleepAssertion(const SleepAssertion&) = delete;
  SleepAssertion& operator=(const SleepAssertion&) = delete;
  ~SleepAssertion() { reset(); }

  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }
  explicit operator bool() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

class PowerControl {
 public:
  virtual ~PowerControl() = default;
  // Whether the main display sleeps.
  virtual bool displayAsleep() const = 0;
  // Declares local user activity, which wakes sleeping displays. `reason` names the caller.
  virtual void declareUserActivity(std::string_view reason) = 0;
  // Holds the displays awake until the returned assertion is dropped.
  virtual SleepAssertion preventDisplaySleep(std::string_view reason) = 0;
};

}  // namespace kelo::platform
