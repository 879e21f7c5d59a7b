#pragma once

#include "base/async/Clock.h"
#include "base/Log.h"
#include "platform/virtual/input/VirtualInputSink.h"
#include "server/host/http/HTTPError.h"
#include "server/input/Input.h"
#include "server/input/ScrollSynth.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

using platform::InputTap;
using platform::VirtualInputSink;

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { Log::setSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A virtual desktop with two displays side by side, a manual clock whose pauses advance
// time, and the recording input sink.
struct InputRig {
  ManualClock clock{1000.0};
  VirtualInputSink sink{clock};
  CGButtonState buttons;
  std::unique_ptr<ScrollSynth> hid =
      std::make_unique<ScrollSynth>("hid", InputTap::hid, sink, clock);
  std::unique_ptr<ScrollSynth> session =
      std::make_unique<ScrollSynth>("session", InputTap::session, sink, clock);

  static InputDisplay mainDisplay() { return {1, 0, 0, 1920, 1080}; }
  static InputDisplay sideDisplay() { return {2, 1920, 0, 1280, 800}; }

  InputContext context() {
    InputContext c;
    c.sink = &sink;
    c.clock = &clock;
    c.buttons = &buttons;
    c.resolve = [](std::optional<int64_t> id) -> InputDisplay {
      if (!id || *id == 1) return mainDisplay();
      if (*id == 2) return sideDisplay();
      throw HTTPError(404, "no such display " + std::to_string(*id));
    };
    c.scroll = [this](InputTap tap) -> ScrollSynth& {
      return tap == InputTap::hid ? *hid : *session;
    };
    c.pause = [this](double seconds) { clock.advance(seconds); };
    return c;
  }

  // Times of the records relative to `start`, in whole milliseconds.
  std::vector<long> millisSince(double start) const {
    std::vector<long> out;
    for (const auto& record : sink.records())
      out.push_back(std::lround((record.at - start) * 1000));
    return out;
  }
};

}  // namespace kelo::test
