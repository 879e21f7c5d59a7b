#include "server/host/http/HeadDeadline.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo {
namespace {

// The manual clock's time and timers, with every deadline asked for kept.
class RecordingClock final : public Clock {
 public:
  double now() const override { return inner.now(); }
  int64_t wallMillis() const override { return inner.wallMillis(); }
  TimerId schedule(double deadline, std::function<void()> fire) override {
    deadlines.push_back(deadline);
    return inner.schedule(deadline, std::move(fire));
  }
  bool cancel(TimerId id) override { return inner.cancel(id); }

  ManualClock inner;
  std::vector<double> deadlines;

 protected:
  void waitSlice(std::unique_lock<std::mutex>&, std::condition_variable&, double) override {}
};

TEST(HeadDeadline, AHeadWholeInItsFirstReadArmsNoTimer) {
  RecordingClock clock;
  int cuts = 0;
  HeadDeadline deadline(clock, 30, [&] { ++cuts; });
  deadline.begin();
  clock.inner.advance(31);
  EXPECT_TRUE(deadline.end());
  EXPECT_TRUE(clock.deadlines.empty());
  EXPECT_EQ(cuts, 0);
}

TEST(HeadDeadline, AWaitForMoreArmsTheCutFromTheFirstByteOnce) {
  struct Case {
    double waitedFirst;  // between the first byte and the wait for more
    double thenPassing;
    bool cut;
  };
  for (const Case& c : {Case{10, 19.9, false}, Case{10, 20, true}, Case{31, 0, true}}) {
    RecordingClock clock;
    const double start = clock.now();
    int cuts = 0;
    HeadDeadline deadline(clock, 30, [&] { ++cuts; });
    deadline.begin();
    clock.inner.advance(c.waitedFirst);
    deadline.awaitMore();
    deadline.awaitMore();
    clock.inner.advance(c.thenPassing);
    EXPECT_EQ(clock.deadlines, std::vector<double>{start + 30}) << c.waitedFirst;
    EXPECT_EQ(cuts, c.cut ? 1 : 0) << c.waitedFirst << " + " << c.thenPassing;
    EXPECT_EQ(deadline.end(), !c.cut);
    EXPECT_EQ(clock.inner.pending(), 0u);
  }
}

}  // namespace
}  // namespace kelo
