#include "server/input/InputElsewhereCore.h"
#include "server/input/InputElsewhereWatch.h"

#include "InputFixture.h"
#include "platform/virtual/input/VirtualInputWatch.h"

#include <gtest/gtest.h>

namespace kelo {

using platform::InputApp;
using platform::VirtualInputWatch;

namespace {

using test::LogCapture;

constexpr int32_t me = 4242;
constexpr int keyDown = 10, keyUp = 11, mouseMoved = 5, scrollWheel = 22;

TEST(InputElsewhereCoreTest, TheMaskHoldsThePersonsEventTypes) {
  uint64_t mask = 0;
  for (int type : {10, 12, 1, 2, 6, 3, 4, 7, 25, 26, 27, 5, 22}) mask |= uint64_t{1} << type;
  EXPECT_EQ(mask, InputElsewhereCore::mask);
  EXPECT_FALSE(InputElsewhereCore::counts(keyUp));
  EXPECT_FALSE(InputElsewhereCore::counts(64));
  EXPECT_FALSE(InputElsewhereCore::counts(-1));
}

TEST(InputElsewhereCoreTest, OriginsByProcessId) {
  struct Case {
    int64_t pid;
    InputOrigin origin;
  } cases[] = {
      {0, InputOrigin::hardware()},        {-5, InputOrigin::hardware()},
      {2147483648, InputOrigin::hardware()}, {1, InputOrigin::process(1)},
      {2147483647, InputOrigin::process(2147483647)},
  };
  for (const Case& c : cases) EXPECT_EQ(InputElsewhereCore::originOf(c.pid), c.origin) << c.pid;
}

TEST(InputElsewhereCoreTest, OwnAndUnmaskedEventsAreNotSightings) {
  InputElsewhereCore core(me);
  EXPECT_FALSE(core.see({keyDown, me}, 1000));
  EXPECT_FALSE(core.see({keyUp, 0}, 1000));
  EXPECT_FALSE(core.latest());
}

TEST(InputElsewhereCoreTest, ReportsAtMostOncePerSecondWhileLatestFollowsEveryEvent) {
  InputElsewhereCore core(me);
  EXPECT_TRUE(core.see({mouseMoved, 0}, 10'000));
  EXPECT_FALSE(core.see({mouseMoved, 0}, 10'999));
  EXPECT_EQ(core.latest()->at, 10'999);
  EXPECT_TRUE(core.see({scrollWheel, 77}, 11'000));
  EXPECT_EQ(core.latest()->origin, InputOrigin::process(77));
  // A clock that went backwards reports at once.
  EXPECT_TRUE(core.see({keyDown, 0}, 10'500));
}

TEST(InputElsewhereCoreTest, RefusalWindowAndLogging) {
  InputElsewhereCore core(me);
  EXPECT_FALSE(core.refusal("click", 5000));  // nothing seen yet
  core.see({mouseMoved, 0}, 5000);
  struct Case {
    const char* type;
    int64_t now;
    bool refused;
  } cases[] = {
      {"up", 5000, false},     {"click", 6999, true}, {"anything", 7000, false},
      {"move", 7000, false},   {"key", 3001, true},   {"key", 3000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core.refusal(c.type, c.now).has_value(), c.refused) << c.type << " " << c.now;
  }
  // Only the first refusal of a run logs; a sighting more than 1999 ms after the previous
  // refusal's starts a new run.
  InputElsewhereCore fresh(me);
  fresh.see({mouseMoved, 0}, 1000);
  EXPECT_TRUE(fresh.refusal("click", 1000)->log);
  fresh.see({mouseMoved, 0}, 2500);
  EXPECT_FALSE(fresh.refusal("click", 2500)->log);
  fresh.see({mouseMoved, 0}, 4600);
  EXPECT_TRUE(fresh.refusal("click", 4600)->log);
}

TEST(InputElsewhereCoreTest, RefusalErrors) {
  struct Case {
    InputSighting sighting;
    std::optional<InputApp> app;
    const char* body;
  } cases[] = {
      {{1000, InputOrigin::hardware()}, std::nullopt,
       R"x({"code":"input-elsewhere","elsewhere":{"at":1000,"source":"hardware"},"error":"someone else is using this computer (at the computer)"})x"},
      {{1000, InputOrigin::process(7)}, InputApp{"Notes", "com.example.notes"},
       R"x({"code":"input-elsewhere","elsewhere":{"app":"Notes","at":1000,"source":"process"},"error":"someone else is using this computer (Notes)"})x"},
      {{1000, InputOrigin::process(7)}, InputApp{std::nullopt, "com.example.daemon"},
       R"x({"code":"input-elsewhere","elsewhere":{"at":1000,"source":"process"},"error":"someone else is using this computer"})x"},
      {{1000, InputOrigin::process(7)}, std::nullopt,
       R"x({"code":"input-elsewhere","elsewhere":{"at":1000,"source":"process"},"error":"someone else is using this computer"})x"},
  };
  for (const Case& c : cases) {
    HTTPError error = ElsewhereYield::error(c.sighting, c.app);
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(JsonWriter::compact(error.body()), c.body);
  }
}

TEST(InputElsewhereCoreTest, SightingJson) {
  InputSighting process{12, InputOrigin::process(7)};
  EXPECT_EQ(JsonWriter::compact(process.json(InputApp{"Notes", "com.example.notes"})),
            R"({"app":"Notes","at":12,"bundleId":"com.example.notes","pid":7,"source":"process"})");
  EXPECT_EQ(JsonWriter::compact(process.json(std::nullopt)),
            R"({"at":12,"pid":7,"source":"process"})");
  InputSighting hardware{12, InputOrigin::hardware()};
  EXPECT_EQ(JsonWriter::compact(hardware.json(InputApp{"ignored", "ignored"})),
            R"({"at":12,"source":"hardware"})");
}

TEST(InputElsewhereCoreTest, AppCacheEmptiesBeyond65Entries) {
  InputAppCache cache;
  int lookups = 0;
  auto find = [&](int32_t pid) -> std::optional<InputApp> {
    ++lookups;
    if (pid < 0) return std::nullopt;
    return InputApp{"app" + std::to_string(pid), std::nullopt};
  };
  for (int32_t pid = 1; pid <= 65; ++pid) cache.lookup(pid, find);
  EXPECT_EQ(cache.size(), 65u);
  cache.lookup(3, find);
  EXPECT_EQ(lookups, 65);  // cached
  cache.lookup(66, find);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.lookup(-1, find));
  EXPECT_FALSE(cache.lookup(-1, find));
  EXPECT_EQ(lookups, 68);  // a failed lookup is not cached
}

class InputElsewhereWatchTest : public ::testing::Test {
 protected:
  InputElsewhereWatchTest() {
    watch->setPostEvent([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  ~InputElsewhereWatchTest() override { watch->stop(); }

  std::vector<std::string> posted() {
    watch->waitForReports();
    std::lock_guard lock(mutex);
    return lines;
  }

  LogCapture logs;
  ManualClock clock{100.0, 1'700'000'000'000};
  VirtualInputWatch source;
  bool trusted = true;
  std::shared_ptr<InputElsewhereWatch> watch =
      InputElsewhereWatch::create(source, clock, [this] { return trusted; }, me);
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(InputElsewhereWatchTest, StartInstallsAtOnceAndFollowsTheTrust) {
  watch->start();
  EXPECT_EQ(InputElsewhereWatch::current(), watch);
  clock.advance(0);
  EXPECT_TRUE(watch->watching());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"input-elsewhere: watching"}));
  trusted = false;
  clock.advance(3);
  EXPECT_FALSE(watch->watching());
  EXPECT_EQ(logs.lines().back(), "input-elsewhere: Accessibility gone, not watching");
  watch->stop();
  EXPECT_EQ(InputElsewhereWatch::current(), nullptr);
}

TEST_F(InputElsewhereWatchTest, ARefusedInstallIsRetriedSilently) {
  source.setRefuse(true);
  watch->start();
  clock.advance(0);
  EXPECT_FALSE(watch->watching());
  EXPECT_TRUE(logs.lines().empty());
  source.setRefuse(false);
  clock.advance(3);
  EXPECT_TRUE(watch->watching());
}

TEST_F(InputElsewhereWatchTest, LocalActivityRefusesRemoteInputAndIsAnnounced) {
  source.setApplication(77, InputApp{"Notes", "com.example.notes"});
  watch->start();
  clock.advance(0);
  source.inject(keyDown, 77);
  auto refusal = watch->yieldRefusal("click");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 409);
  EXPECT_EQ(refusal->message, "someone else is using this computer (Notes)");
  EXPECT_EQ(logs.lines().back(), "input-elsewhere: a phone's input waits (Notes)");
  EXPECT_FALSE(watch->yieldRefusal("up"));
  auto feed = posted();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0],
            R"({"app":"Notes","at":1700000000000,"bundleId":"com.example.notes","pid":77,)"
            R"("source":"process","type":"input-elsewhere"})"
            "\n");
  clock.advance(2.0);
  EXPECT_FALSE(watch->yieldRefusal("click"));
  source.inject(mouseMoved, me);  // the service's own input
  EXPECT_FALSE(watch->yieldRefusal("click"));
  source.inject(mouseMoved, 0);
  EXPECT_EQ(watch->yieldRefusal("click")->message,
            "someone else is using this computer (at the computer)");
  EXPECT_EQ(logs.lines().back(), "input-elsewhere: a phone's input waits (hardware)");
  EXPECT_EQ(JsonWriter::compact(watch->latestJson()), R"({"at":1700000002000,"source":"hardware"})");
}

TEST_F(InputElsewhereWatchTest, StopOfAWatchThatIsNotCurrentLeavesTheCurrentOne) {
  watch->start();
  VirtualInputWatch otherSource;
  auto other = InputElsewhereWatch::create(otherSource, clock, [] { return true; }, me);
  other->stop();
  EXPECT_EQ(InputElsewhereWatch::current(), watch);
  watch->start();  // a second start changes nothing
  clock.advance(0);
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace kelo
