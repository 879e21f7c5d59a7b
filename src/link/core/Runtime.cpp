#include "link/core/Runtime.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "link/core/Log.h"

namespace kk_link::runtime {

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

Runtime::Runtime() {
  try {
    for (int i = 0; i < kWorkers; ++i) {
      std::thread([this] {
        nameThisThread("kk-link");
        auto work = asio::make_work_guard(context_);
        for (;;) {
          try {
            context_.run();
            return;
          } catch (const std::exception& e) {
            // A task that lets an exception escape must not take the runtime down with it.
            log::log(log::LogLevel::error, std::string("link: task failed: ") + e.what());
          }
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kk-link: cannot start the task runtime: %s\n", e.what());
    std::abort();
  }
}

Runtime& runtime() {
  // Deliberately leaked: worker threads may still run while static destructors do.
  static Runtime* shared = new Runtime();
  return *shared;
}

}  // namespace kk_link::runtime
