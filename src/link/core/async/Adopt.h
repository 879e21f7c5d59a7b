#pragma once

// A thread that wakes a task of the runtime can take the task's next step itself instead of
// handing it to a worker. Waking a worker that sleeps costs the waker a system call and the task
// the worker's wake-up, each tens of microseconds on a busy machine and on a virtual one (a
// wake-up on another processor is an interrupt between processors); a thread that goes back to
// its own loop right after the wake can as well run the step. The step runs in its strand, as
// on a worker: under `adopt`, a strand of the runtime that becomes ready on the calling thread
// (its first handler queued) is kept for that thread instead of being posted, and runs there
// once the wake is done. A strand already running elsewhere just queues the handler, as ever.

#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/execute.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kk_link::runtime {

// Logs a task's exception that nobody caught, as the runtime's workers do.
void task_failed(const std::exception& e);

namespace detail {

// One ready strand kept for the adopting thread.
struct Step {
  virtual ~Step() = default;
  virtual void run() = 0;
};

// The calling thread's kept steps while it adopts; nullptr otherwise.
std::vector<std::unique_ptr<Step>>*& adopted();

template <class Inner, class F>
struct StepOf final : Step {
  StepOf(const Inner& inner, F f) : inner(inner), f(std::move(f)) {}
  void run() override {
    // After the runtime's stop no task resumes: the step joins the stopped context's queue,
    // where it never runs.
    auto& context = asio::query(inner, asio::execution::context);
    if constexpr (requires { context.stopped(); }) {
      if (context.stopped()) {
        asio::execution::execute(inner, std::move(f));
        return;
      }
    }
    std::move(f)();
  }
  Inner inner;
  F f;
};

}  // namespace detail

// The executor under the runtime's strands: `Inner` (the runtime context's), except that work
// handed to it on a thread that adopts is kept for that thread.
template <class Inner>
class AdoptingExecutor {
 public:
  explicit AdoptingExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    if (auto* steps = detail::adopted();
        steps && asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.always) {
      steps->push_back(std::make_unique<detail::StepOf<Inner, std::decay_t<F>>>(inner_, std::forward<F>(f)));
      return;
    }
    asio::execution::execute(inner_, std::forward<F>(f));
  }

  // Every property is the inner executor's.
  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> AdoptingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return AdoptingExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> AdoptingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return AdoptingExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
  }

  friend bool operator==(const AdoptingExecutor& a, const AdoptingExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const AdoptingExecutor& a, const AdoptingExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// Runs `wake`, then on this thread, one after the other, the strands of the runtime that it made
// ready, each in its strand; what those steps make ready goes to the workers as usual. Returns
// once they ran. A step's exception is logged as on a worker and the others still run.
template <class Wake>
void adopt(Wake&& wake) {
  std::vector<std::unique_ptr<detail::Step>> steps;
  auto*& slot = detail::adopted();
  auto* outer = std::exchange(slot, &steps);
  struct Release {
    std::vector<std::unique_ptr<detail::Step>>*& slot;
    std::vector<std::unique_ptr<detail::Step>>* outer;
    std::vector<std::unique_ptr<detail::Step>>& steps;
    // Also when `wake` throws: a kept strand stays locked until its step runs.
    ~Release() {
      slot = outer;
      for (auto& s : steps) {
        try {
          s->run();
        } catch (const std::exception& e) {
          task_failed(e);
        }
      }
    }
  } release{slot, outer, steps};
  std::forward<Wake>(wake)();
}

}  // namespace kk_link::runtime
