// Dating a record stream's blocks by their place in it, with the arrival times made up.
#include "platform/pulse/PulseStreamClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo::platform {
namespace {

constexpr uint64_t ms = 1'000'000;
constexpr int64_t block = 480;  // 10 ms at 48 kHz

// Blocks read in one go when they came, from an arbitrary start, and the dates they get.
struct Reading {
  double arrivalMs;
  int blocks;
  std::vector<double> datesMs;
};

TEST(PulseStreamClock, DatesBlocksByTheirPlaceAfterThePromptestArrival) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    double lostMs = 0;  // what the clock says the server lost
  };
  // Blocks sound 10 ms each; a prompt block comes as its last frame has sounded.
  const Case cases[] = {
      {"prompt blocks: each dated 10 ms before it came", {{110, 1, {100}}, {120, 1, {110}}, {130, 1, {120}}}},
      {"late blocks move no date", {{110, 1, {100}}, {150, 1, {110}}, {151, 1, {120}}, {152, 1, {130}}, {150, 1, {140}}}},
      {"blocks read late in one go are reckoned together",
       {{140, 4, {100, 110, 120, 130}}, {150, 1, {140}}}},
      {"a prompter reading dates what follows earlier", {{140, 1, {130}}, {141, 1, {131}}, {150, 2, {130, 140}}}},
      {"100 ms late is still a busy machine", {{110, 1, {100}}, {220, 1, {110}}}},
      {"a block more than 100 ms late follows time the server lost",
       {{110, 1, {100}}, {2100, 1, {2090}}, {2110, 1, {2100}}, {2200, 1, {2110}}},
       1980},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseStreamClock clock(48000);
    double lost = 0;
    for (const auto& r : c.readings) {
      lost += clock.arrived(static_cast<uint64_t>((1000 + r.arrivalMs) * ms), r.blocks * block);
      for (double want : r.datesMs) {
        EXPECT_NEAR(static_cast<double>(clock.date(block)) / ms - 1000, want, 0.001) << "came at " << r.arrivalMs;
      }
    }
    EXPECT_NEAR(lost, c.lostMs, 0.001);
  }
}

TEST(PulseStreamClock, FollowsBlocksThatStayLateForAWindowAndStartsOverOnARestart) {
  const uint64_t at = 1000 * ms;
  double lost = 0;
  auto feed = [&](PulseStreamClock& clock, int k, uint64_t late) {
    lost += clock.arrived(at + (k + 1) * 10 * ms + late, block);
    return clock.date(block);
  };
  PulseStreamClock clock(48000);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(feed(clock, k, 0), at + k * 10 * ms);
  // From here every block comes 40 ms later than its place says (a loss nobody told): the
  // place holds until a whole window of half a second has seen nothing but late blocks.
  std::vector<uint64_t> dates;
  for (int k = 10; k < 110; ++k) dates.push_back(feed(clock, k, 40 * ms));
  int held = 0;
  for (int k = 10; k < 110; ++k) held += dates[static_cast<size_t>(k - 10)] == at + k * 10 * ms;
  EXPECT_EQ(held, 86);  // to the end of the second window, 1 s after the first block
  EXPECT_EQ(dates.back(), at + 1090 * ms + 40 * ms);
  EXPECT_NEAR(lost, 40, 0.001);
  // 20 ms late or less is a busy machine's unevenness: the place holds.
  PulseStreamClock steady(48000);
  for (int k = 0; k < 10; ++k) feed(steady, k, 0);
  for (int k = 10; k < 110; ++k) EXPECT_EQ(feed(steady, k, 20 * ms), at + k * 10 * ms);
  EXPECT_NEAR(lost, 40, 0.001);

  clock.restart();
  clock.arrived(5000 * ms, block);
  EXPECT_EQ(clock.date(block), 4990 * ms);
  clock.arrived(5010 * ms, block);
  EXPECT_EQ(clock.date(block), 5000 * ms);
}

}  // namespace
}  // namespace kelo::platform
