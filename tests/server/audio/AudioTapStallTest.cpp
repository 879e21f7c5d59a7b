// The virtual tap on a timer thread that a loaded machine holds up: its blocks come late, in a
// burst, each dated by its own deadline, while the capture has given out silence for them.
#include "server/audio/AudioRig.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelo {
namespace {

// The rig's manual clock with a timer thread that can be held up, as the service's shared one
// is on a busy machine: while held, time goes on and the due calls wait; let go, they run at
// once, late. Let go at the next wall reading, they run inside the encode pass that reads it,
// after its silence fill and before it reads the ring, as when the two threads wake together.
class HeldTimersClock final : public Clock {
 public:
  explicit HeldTimersClock(ManualClock& inner) : inner_(inner) {}

  void hold() { held_ = true; }
  void letGoAtNextWallReading() { letGoAtWall_ = true; }
  void advance(double seconds) {
    double target = inner_.now() + seconds;
    while (!held_ && timers_.earliest() <= target) {
      inner_.advanceTo(std::max(inner_.now(), timers_.earliest()));
      fireDue();
    }
    inner_.advanceTo(target);
  }

  double now() const override { return inner_.now(); }
  int64_t wallMillis() const override {
    if (std::exchange(letGoAtWall_, false)) {
      held_ = false;
      fireDue();
    }
    return inner_.wallMillis();
  }
  double wallMillisPrecise() const override { return inner_.wallMillisPrecise(); }
  TimerId schedule(double deadline, std::function<void()> fire) override {
    return timers_.add(deadline, std::move(fire)).first;
  }
  bool cancel(TimerId id) override { return timers_.remove(id); }
  bool isManual() const override { return true; }

 protected:
  void waitSlice(std::unique_lock<std::mutex>&, std::condition_variable&, double) override {}

 private:
  // A late call schedules its successor in the past: the catch-up runs them all.
  void fireDue() const {
    while (auto fire = timers_.takeDue(inner_.now())) fire();
  }

  ManualClock& inner_;
  mutable TimerTable timers_;
  mutable bool held_ = false;
  mutable bool letGoAtWall_ = false;
};

using AudioTapStall = testing::AudioRig;

TEST_F(AudioTapStall, LateBlocksWithTheirOwnDatesMoveNoPacketTime) {
  struct Case {
    const char* name;
    double encodeStallSeconds;  // of the tap's 0.35 s stall, the last part the encode thread stalls too
  };
  const Case cases[] = {
      {"the encode thread goes on through the stall", 0},
      {"the encode thread stalls for the last 200 ms too and wakes with the timer thread", 0.2},
      {"both threads stall at once and wake together", 0.35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTimersClock held(clock);
    audio.setClock(held);
    AudioContext ctx = context();
    ctx.clock = &held;
    auto capture = AudioCapture::create(ctx);
    auto client = capture->add(VideoCaptureLatency());
    std::vector<AudioClientQueue::Item> items;
    auto pass = [&] {
      capture->pass();
      for (auto& item : client->queue->popAll(held, held.now())) items.push_back(std::move(item));
    };
    auto passes = [&](double seconds) {
      for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
        held.advance(0.01);
        pass();
      }
    };
    passes(0.3);
    held.hold();
    passes(0.35 - c.encodeStallSeconds);
    held.advance(c.encodeStallSeconds);
    held.letGoAtNextWallReading();
    pass();
    passes(0.5);

    int uneven = 0;
    for (size_t i = 1; i < items.size(); ++i) {
      uneven += items[i].packet.timeMs - items[i - 1].packet.timeMs !=
                static_cast<int64_t>(20 * (items[i].seq - items[i - 1].seq));
    }
    EXPECT_EQ(uneven, 0);
    EXPECT_EQ(capture->statsJSON()["reanchors"], 0);
    // The packets hold the tap's whole time, its 116 blocks of 10 ms, the stall's included: a
    // silence that stood in for late blocks keeps their place, and nothing else goes.
    EXPECT_EQ(capture->statsJSON()["ioCallbacks"], 116);
    EXPECT_EQ(items.size(), 58u);
    capture->stop();
    audio.setClock(clock);
  }
}

}  // namespace
}  // namespace kelo
