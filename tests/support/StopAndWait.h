#pragma once

#include "base/async/Completion.h"

#include <memory>

namespace kelo::testing {

// Stops `service` and waits, at most `seconds` of real time, until it says its goodbyes are
// done: nothing it started may still run when the test's clock, log and folders go.
template <class Service>
bool stopAndWait(Service& service, double seconds = 10) {
  auto done = std::make_shared<DoneSignal>();
  service.stop([done] { done->set(); });
  return done->waitFor(seconds);
}

}  // namespace kelo::testing
