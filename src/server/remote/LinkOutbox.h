#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// The texts waiting for a session's control stream, in the order they were queued. Past
// `limit` bytes of queued text the oldest input refusals go first: a phone that floods the
// input channel must not grow the queue without end, and a refusal is the one message a
// later one makes stale.
class LinkOutbox {
 public:
  static constexpr size_t defaultLimit = 1 << 20;
  explicit LinkOutbox(size_t limit = defaultLimit) : limit_(limit) {}

  void push(std::string text, bool refusal);
  // The next text; none once finished and drained.
  std::optional<std::string> pop();
  void finish();
  size_t queuedBytes() const;

 private:
  struct Item {
    std::string text;
    bool refusal;
  };
  const size_t limit_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace kelo
