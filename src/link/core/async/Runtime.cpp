#include "link/core/async/Runtime.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "link/core/Log.h"

namespace kk_link::runtime {

namespace {
std::atomic<Runtime*> built{nullptr};
}  // namespace

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void task_failed(const std::exception& e) { log::log(log::LogLevel::error, std::string("link: task failed: ") + e.what()); }

std::vector<std::unique_ptr<detail::Step>>*& detail::adopted() {
  thread_local std::vector<std::unique_ptr<Step>>* steps = nullptr;
  return steps;
}

Runtime::Runtime() {
  try {
    for (int i = 0; i < kWorkers; ++i) {
      workers_.emplace_back([this] {
        nameThisThread("kk-link");
        for (;;) {
          try {
            context_.run();
            return;
          } catch (const std::exception& e) {
            // A task that lets an exception escape must not take the runtime down with it.
            task_failed(e);
          }
        }
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kk-link: cannot start the task runtime: %s\n", e.what());
    std::abort();
  }
}

void Runtime::stop() {
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    hooks.swap(hooks_);
  }
  for (auto& [id, hook] : hooks) hook();
  context_.stop();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // returns once its task does
    else t.join();
  }
}

Runtime& runtime() {
  // Deliberately leaked: suspended tasks stay in its queue after the stop, never destroyed
  // while other statics go.
  static Runtime* shared = [] {
    auto* r = new Runtime();
    built.store(r);
    std::atexit(shutdown);
    return r;
  }();
  return *shared;
}

void shutdown() {
  if (Runtime* r = built.load()) r->stop();
}

uint64_t on_shutdown(std::function<void()> hook) {
  Runtime& r = runtime();
  {
    std::lock_guard lock(r.mutex_);
    if (!r.stopping_) {
      r.hooks_.emplace_back(r.nextHook_, std::move(hook));
      return r.nextHook_++;
    }
  }
  hook();
  return UINT64_MAX;
}

void forget_shutdown(uint64_t handle) {
  Runtime* r = built.load();
  if (!r) return;
  std::lock_guard lock(r->mutex_);
  std::erase_if(r->hooks_, [&](const auto& h) { return h.first == handle; });
}

}  // namespace kk_link::runtime
