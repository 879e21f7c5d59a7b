#pragma once

#include "base/async/Clock.h"
#include "platform/virtual/VirtualAudio.h"
#include "server/audio/capture/AudioCapture.h"
#include "server/host/state/ScreenHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::testing {

// The virtual sound on a manual clock, with the log lines captured.
class AudioRig : public ::testing::Test {
 protected:
  AudioRig() {
    audio.setClock(clock);
    ScreenHost::setLogSink([this](std::string_view line) {
      std::lock_guard guard(linesLock);
      lines.emplace_back(line);
    });
  }
  ~AudioRig() override { ScreenHost::setLogSink(nullptr); }

  AudioContext context() {
    AudioContext c;
    c.clock = &clock;
    c.system = [this]() -> platform::AudioSystem& { return audio; };
    c.encodeThread = false;
    return c;
  }

  void scene(const std::function<void(platform::VirtualAudioScene&)>& change) {
    auto s = audio.scene();
    change(s);
    audio.setScene(s);
  }

  int count(const std::string& text) {
    std::lock_guard guard(linesLock);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(linesLock);
    return lines;
  }

  // Moves the clock in 10 ms steps, running an encode pass of `capture` after each.
  void run(AudioCapture& capture, double seconds) {
    int steps = static_cast<int>(seconds * 100 + 0.5);
    for (int i = 0; i < steps; ++i) {
      clock.advance(0.01);
      capture.pass();
    }
  }

  ManualClock clock{1000.0, 1'800'000'000'000};
  platform::VirtualAudio audio;
  std::mutex linesLock;
  std::vector<std::string> lines;
};

}  // namespace kelo::testing
