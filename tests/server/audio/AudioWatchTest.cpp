#include "server/audio/AudioRig.h"
#include "server/audio/capture/AudioRegistry.h"
#include "server/audio/watch/AudioDeafStamp.h"
#include "server/audio/watch/AudioRuntimeFolder.h"
#include "server/audio/watch/AudioToneFile.h"
#include "support/PlantedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace kelo {
namespace {

using Result = AudioTapCheck::Result;
using Decision = AudioDeafPolicy::Decision;

AudioTapCheckCache::Entry entry(Result result, int serial) { return {result, 0, "detail", serial}; }

TEST(AudioDeafPolicy, JudgesEachResultOnce) {
  struct Step {
    Result result;
    int serial;
    bool hook;
    double uptime;
    std::optional<double> stampAge;  // seconds before the wall clock; negative: in the future
    Decision decision;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const double wall = 2'000'000'000;
  std::vector<Case> cases = {
      {"the same entry twice", {{Result::deaf, 1, true, 10, {}, Decision::handOver}, {Result::deaf, 1, true, 40, {}, Decision::nothing}}},
      {"a stamp 899 s old", {{Result::deaf, 1, true, 10, 899, Decision::reportSuppressed}, {Result::deaf, 2, true, 50, 899, Decision::nothing}}},
      {"a stamp 900 s old", {{Result::deaf, 1, true, 10, 900, Decision::handOver}}},
      {"a stamp in the future", {{Result::deaf, 1, true, 10, -5, Decision::handOver}}},
      {"hears lets a suppression be told again",
       {{Result::deaf, 1, true, 10, 10, Decision::reportSuppressed}, {Result::hears, 2, true, 20, 10, Decision::nothing},
        {Result::deaf, 3, true, 30, 10, Decision::reportSuppressed}}},
      {"no hook: 300 s apart", {{Result::deaf, 1, false, 10, {}, Decision::tearDown}, {Result::deaf, 2, false, 310, {}, Decision::nothing}}},
      {"no hook: 600 s apart", {{Result::deaf, 1, false, 10, {}, Decision::tearDown}, {Result::deaf, 2, false, 610, {}, Decision::tearDown}}},
      {"failed, failed", {{Result::failed, 1, true, 10, {}, Decision::reportFailed}, {Result::failed, 2, true, 20, {}, Decision::nothing}}},
      {"failed, hears, failed",
       {{Result::failed, 1, true, 10, {}, Decision::reportFailed}, {Result::hears, 2, true, 20, {}, Decision::nothing},
        {Result::failed, 3, true, 30, {}, Decision::reportFailed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDeafPolicy policy;
    for (const auto& step : c.steps) {
      std::optional<double> stamp;
      if (step.stampAge) stamp = wall - *step.stampAge;
      EXPECT_EQ(policy.judge(entry(step.result, step.serial), step.hook, step.uptime, wall, stamp), step.decision);
    }
  }
  AudioDeafPolicy policy;
  policy.judge(entry(Result::deaf, 1), true, 10, wall, wall - 10);
  policy.judge(entry(Result::deaf, 2), true, 20, wall, std::nullopt);
  EXPECT_EQ(policy.checks, 2);
  EXPECT_EQ(policy.deaf, 2);
  EXPECT_EQ(policy.suppressed, 1);
  EXPECT_EQ(policy.exits, 1);
}

TEST(AudioDeafStamp, ReadsOnlyAFiniteNumber) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (auto c : {Case{"1700000000.125\n", 1700000000.125}, Case{"  42 \r\n", 42.0}, Case{"", std::nullopt},
                 Case{"nan", std::nullopt}, Case{"inf", std::nullopt}, Case{"12abc", std::nullopt},
                 Case{"1e3", 1000.0}, Case{"-5", -5.0}}) {
    EXPECT_EQ(AudioDeafStamp::parse(c.text), c.value) << c.text;
  }
  EXPECT_EQ(AudioDeafStamp::format(1700000000.5), "1700000000.500\n");
}

class AudioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelo-audio-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(AudioFiles, TheStampIsWrittenWholeAndNotReadThroughALink) {
  std::string path = dir + "/kelo-audio-deaf-" + std::to_string(::getuid());
  AudioDeafStamp::write(1234.5, path);
  EXPECT_EQ(AudioDeafStamp::read(path), 1234.5);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string link = dir + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(AudioDeafStamp::read(link), std::nullopt);
  EXPECT_EQ(AudioDeafStamp::read(dir + "/missing"), std::nullopt);
  // Nothing planted in the stamp's place is waited on or read.
  for (Planted kind : allPlanted()) {
    if (isReadable(kind)) continue;
    std::string planted = dir + "/" + plantedName(kind);
    if (plant(kind, planted, AudioDeafStamp::format(1234.5), dir + "/elsewhere")) continue;
    EXPECT_EQ(AudioDeafStamp::read(planted), std::nullopt) << plantedName(kind);
  }
}

TEST_F(AudioFiles, TheRuntimeFolderIsThisUsersOwn) {
  std::string runtime = dir + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  EXPECT_EQ(AudioRuntimeFolder::path(runtime.c_str(), dir.c_str()), runtime);
  ::chmod(runtime.c_str(), 0755);  // others may look in: not private
  EXPECT_EQ(AudioRuntimeFolder::path(runtime.c_str(), dir.c_str()), dir + "/.cache/kelo-desk");
  struct stat info {};
  ASSERT_EQ(::lstat((dir + "/.cache/kelo-desk").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A link where the folder should be is refused, not followed.
  std::filesystem::remove_all(dir + "/.cache/kelo-desk");
  ASSERT_EQ(::symlink(runtime.c_str(), (dir + "/.cache/kelo-desk").c_str()), 0);
  EXPECT_EQ(AudioRuntimeFolder::path(nullptr, dir.c_str()), std::nullopt);
  EXPECT_EQ(AudioRuntimeFolder::path(nullptr, "relative"), std::nullopt);
}

TEST_F(AudioFiles, TheToneFileIsAFloatCafOfFourSeconds) {
  std::string path = dir + "/tone.caf";
  ASSERT_TRUE(AudioToneFile::write(path));
  auto size = std::filesystem::file_size(path);
  EXPECT_EQ(size, 8 + 12 + 32 + 12 + 4 + 192'000u * 4);
  std::ifstream in(path, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head.substr(0, 4), "caff");
  auto samples = AudioToneFile::samples();
  EXPECT_FLOAT_EQ(*std::max_element(samples.begin(), samples.end()), 0.00003f);
  EXPECT_EQ(samples[0], 0.0f);
}

class AudioTapCheckTest : public testing::AudioRig {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelo-audio-check-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs a self-test on its own thread, moving the manual clock until it is done.
  std::pair<Result, std::string> check() {
    AudioTapCheck tapCheck({&clock, [this]() -> platform::AudioSystem& { return audio; }, dir});
    auto done = std::async(std::launch::async, [&] { return tapCheck.run(); });
    for (int i = 0; i < 2000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
      clock.advance(0.01);
    }
    auto result = done.get();
    EXPECT_EQ(tapCheck.playerPid(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the tone file is left behind";
    EXPECT_EQ(audio.openTaps(), 0);
    return result;
  }
  std::string dir;
};

TEST_F(AudioTapCheckTest, Outcomes) {
  struct Case {
    const char* scene;
    Result result;
    std::string detailEnd;
  };
  for (auto c : {Case{"hears", Result::hears, "s, peak -90.5 dBFS"}, Case{"deaf", Result::deaf, "s, peak -160.0 dBFS"},
                 Case{"never", Result::failed, "the test sound never played"}}) {
    SCOPED_TRACE(c.scene);
    scene([&](auto& s) { s.selfTest = c.scene; });
    auto [result, detail] = check();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(detail.ends_with(c.detailEnd)) << detail;
    if (c.result != Result::failed) {
      EXPECT_TRUE(detail.starts_with("paplay pid ")) << detail;
    }
  }
  EXPECT_EQ(audio.played().size(), 3u);
}

TEST(AudioTapCheckCache, KeepsHearsFor120sAndOthersFor30s) {
  ManualClock clock;
  Result next = Result::hears;
  int runs = 0;
  AudioTapCheckCache cache(clock, [&] {
    ++runs;
    return std::make_pair(next, std::string("d"));
  });
  EXPECT_EQ(cache.current().serial, 1);
  clock.advance(119);
  EXPECT_EQ(cache.current().serial, 1);
  clock.advance(1);
  next = Result::deaf;
  EXPECT_EQ(cache.current().serial, 2);
  clock.advance(29);
  EXPECT_EQ(cache.current().serial, 2);
  clock.advance(1);
  EXPECT_EQ(cache.current().serial, 3);
  cache.clear();
  EXPECT_EQ(cache.current().serial, 4);
  EXPECT_EQ(runs, 4);
}

TEST(AudioTapCheckCache, ConcurrentAskersShareOneRun) {
  ManualClock clock;
  std::promise<void> release;
  auto gate = release.get_future().share();
  int runs = 0;
  AudioTapCheckCache cache(clock, [&] {
    ++runs;
    gate.wait();
    return std::make_pair(Result::hears, std::string("d"));
  });
  auto a = std::async(std::launch::async, [&] { return cache.current(); });
  auto b = std::async(std::launch::async, [&] { return cache.current(); });
  release.set_value();
  EXPECT_EQ(a.get().serial, 1);
  EXPECT_EQ(b.get().serial, 1);
  EXPECT_EQ(runs, 1);
}

class AudioDeafWatchdogTest : public testing::AudioRig {
 protected:
  AudioDeafWatchdogTest() {
    char pattern[] = "/tmp/kelo-audio-stamp-test-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~AudioDeafWatchdogTest() override {
    ScreenHost::setOnAudioDeaf(nullptr);
    std::filesystem::remove_all(dir);
  }
  void SetUp() override {
    AudioDeafWatchdog::Context c;
    c.clock = &clock;
    c.system = [this]() -> platform::AudioSystem& { return audio; };
    c.checks = &cache;
    c.tearDown = [this](const std::string& reason) { teardowns.push_back(reason); };
    c.stampPath = [this] { return std::optional<std::string>(dir + "/stamp"); };
    c.timer = false;
    watchdog = std::make_unique<AudioDeafWatchdog>(c);
  }
  void others(std::vector<platform::VirtualAudioPlayer> players) {
    scene([&](auto& s) { s.players = std::move(players); });
  }
  // Ticks every 2 s for `seconds`.
  void ticks(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds / 2); ++i) {
      clock.advance(2);
      watchdog->tick();
    }
  }

  std::string dir;
  Result outcome = Result::deaf;
  int runs = 0;
  AudioTapCheckCache cache{clock, [this] {
                             ++runs;
                             return std::make_pair(outcome, std::string("paplay pid 1: 3.0 s, peak -160.0 dBFS"));
                           }};
  std::unique_ptr<AudioDeafWatchdog> watchdog;
  std::vector<std::string> teardowns;
  int owner = 0;
  double zeroSince = 1000;
};

TEST_F(AudioDeafWatchdogTest, OnlyOtherPlayersOfThisUserCount) {
  uid_t me = ::getuid();
  struct Case {
    const char* name;
    std::vector<platform::VirtualAudioPlayer> players;
    bool others;
  };
  std::vector<Case> cases = {
      {"nobody", {}, false},
      {"another user's player", {{4242, me + 1, "x", true}}, false},
      {"this process", {{::getpid(), me, "x", true}}, false},
      {"a corked player", {{4242, me, "x", false}}, false},
      {"a player of this user", {{4242, me, "x", true}}, true},
  };
  for (const auto& c : cases) {
    others(c.players);
    EXPECT_EQ(watchdog->othersPlay(), c.others) << c.name;
  }
}

TEST_F(AudioDeafWatchdogTest, SelfTestsAfterFourSecondsOfBothThenHandsOver) {
  bool handedOver = false;
  ScreenHost::setOnAudioDeaf([&] { handedOver = true; });
  watchdog->start(&owner, [this] { return std::optional<double>(zeroSince); });
  ticks(60);  // zeros for a minute, nobody else playing
  EXPECT_EQ(runs, 0);
  others({{4242, ::getuid(), "org.example.player", true}});
  ticks(2);  // the tick that first sees the other player
  ticks(2);
  EXPECT_EQ(runs, 0);
  ticks(2);  // 4 s after it
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(count("audio: watchdog: this process's taps are deaf (66 s of zeros while others play; paplay pid 1: 3.0 s, "
                  "peak -160.0 dBFS); handing over to the host (a fresh process)"),
            1);
  auto stamp = AudioDeafStamp::read(dir + "/stamp");
  ASSERT_TRUE(stamp);
  EXPECT_DOUBLE_EQ(*stamp, static_cast<double>(clock.wallMillis()) / 1000);
  Json stats = watchdog->statsJSON();
  EXPECT_EQ(stats["exits"], 1);
  EXPECT_EQ(stats["lastResult"], "deaf");
  EXPECT_EQ(stats["lastAgoSeconds"], 0.0);
  // The cached entry is not judged again; a fresh one within 900 s of the stamp is suppressed.
  handedOver = false;
  ticks(20);
  EXPECT_EQ(runs, 1);
  ticks(12);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(handedOver);
  EXPECT_EQ(count("so a restart does not help; keeping on"), 1);
  EXPECT_EQ(watchdog->statsJSON()["suppressed"], 1);
}

TEST_F(AudioDeafWatchdogTest, WithoutAHookTearsDownAndDropsResultsOfAStoppedCapture) {
  watchdog->start(&owner, [this] { return std::optional<double>(zeroSince); });
  EXPECT_TRUE(watchdog->statsJSON()["lastResult"].is_null());
  EXPECT_TRUE(watchdog->statsJSON()["lastAgoSeconds"].is_null());
  others({{4242, ::getuid(), "", true}});
  ticks(6);
  EXPECT_EQ(teardowns, std::vector<std::string>{"the watchdog found this process's taps deaf"});
  EXPECT_EQ(count("audio: this process's taps are deaf; restart the app if the sound does not come back"), 1);
  EXPECT_EQ(watchdog->statsJSON()["teardowns"], 1);
  int other = 0;
  watchdog->stop(&other);  // not the owner: nothing
  EXPECT_TRUE(watchdog->watching());
  watchdog->stop(&owner);
  EXPECT_FALSE(watchdog->watching());
  ticks(40);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelo
