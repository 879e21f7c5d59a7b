#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "link/facade/LinkError.h"

namespace kelo {

// A pump over one of the facade's one-item-at-a-time calls. The pump keeps one call under
// way while fewer than `capacity` items wait, so a consumer that falls behind holds the
// sender back instead of growing the queue. Dropping the sequence stops the pump: what
// the outstanding call brings afterwards reaches nobody.
template <class T>
class LinkSequence {
 public:
  // One item, the end (no value) or, for sequences that can fail, the failure.
  using Step = kk_link_ffi::Result<std::optional<T>>;
  using Fetch = std::function<void(std::function<void(Step)>)>;

  static constexpr size_t defaultCapacity = 256;

  LinkSequence(Fetch fetch, size_t capacity = defaultCapacity)
      : state_(std::make_shared<State>(std::move(fetch), capacity ? capacity : 1)) {
    State::issue(state_);
  }
  // A sequence fed by `push` rather than pumped (an observer's updates); it never ends by
  // itself, and pushes after the consumer left are dropped.
  static std::pair<LinkSequence, std::function<void(T)>> fed() {
    LinkSequence sequence;
    std::weak_ptr<State> weak = sequence.state_;
    auto push = [weak](T item) {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      if (state->cancelled) return;
      state->items.push_back(std::move(item));
      state->wake.notify_all();
    };
    return {std::move(sequence), std::move(push)};
  }

  ~LinkSequence() { cancel(); }
  LinkSequence(LinkSequence&&) noexcept = default;
  LinkSequence& operator=(LinkSequence&&) noexcept = default;

  // Waits for the next item; none once the sequence ended. A failure ends the sequence and
  // is thrown once, after the items that came before it.
  std::optional<T> next() {
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return !state_->items.empty() || state_->ended; });
    if (state_->items.empty()) {
      if (state_->failure) {
        auto failure = std::move(*state_->failure);
        state_->failure.reset();
        throw failure;
      }
      return std::nullopt;
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    bool resume = state_->paused && !state_->ended;
    state_->paused = false;
    lock.unlock();
    if (resume) State::issue(state_);
    return item;
  }

  void cancel() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->ended = true;
    state_->items.clear();
    state_->wake.notify_all();
  }

 private:
  LinkSequence() : state_(std::make_shared<State>(Fetch(), 0)) {}

  struct State {
    State(Fetch f, size_t c) : fetch(std::move(f)), capacity(c) {}
    Fetch fetch;
    size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<T> items;
    std::optional<kk_link_ffi::LinkError> failure;
    bool ended = false;
    bool cancelled = false;
    bool paused = false;

    static void issue(const std::shared_ptr<State>& self) {
      self->fetch([self](Step step) {
        std::unique_lock lock(self->mutex);
        if (self->cancelled) return;
        if (!step.ok()) {
          self->failure = *step.error();
          self->ended = true;
        } else if (!step.value()) {
          self->ended = true;
        } else {
          self->items.push_back(std::move(*step.value()));
        }
        self->wake.notify_all();
        if (self->ended) return;
        if (self->items.size() >= self->capacity) {
          self->paused = true;
          return;
        }
        lock.unlock();
        issue(self);
      });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace kelo
