#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelo {

// Joins several asynchronous goodbyes into one: `done` runs once, on the thread of the last
// call, after the returned function has been called `parts` times (at once for none).
std::function<void()> afterAll(size_t parts, std::function<void()> done);

// Goodbyes that may still be running, so that a last stop also waits for the ones an earlier
// stop began. Ends may come after the owner is gone.
class Goodbyes {
 public:
  // One more goodbye running; the returned function ends it (a second call does nothing).
  std::function<void()> begin();
  // Runs `done` once no goodbye is running: at once when none is, else on the thread of the
  // last end.
  void whenDone(std::function<void()> done);

 private:
  struct State {
    std::mutex lock;
    size_t running = 0;
    std::vector<std::function<void()>> waiting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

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
