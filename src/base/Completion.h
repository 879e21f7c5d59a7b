#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kelo {

// Joins several asynchronous goodbyes into one: `done` runs once, on the thread of the last
// call, after the returned function has been called `parts` times (at once for none).
std::function<void()> afterAll(size_t parts, std::function<void()> done);

// A one-time event that one thread sets and others wait for with a time limit.
class DoneSignal {
 public:
  void set();
  // True when set within `seconds` of real time.
  bool waitFor(double seconds);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace kelo
