#include "support/FakeVideoEncoderBackend.h"
#include "base/Log.h"
#include "server/video/flow/StreamFlow.h"
#include "server/video/stream/VideoStreamLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelo {
namespace {

using testing::FakeVideoEncoderBackend;

// A picture source driven by a script of timed events on a manual clock. Waiting and sleeping
// move the clock forward to the next event or the deadline, so a whole stream runs on the
// test's thread without any real waiting.
class ScriptedSource : public VideoPictureSource {
 public:
  explicit ScriptedSource(ManualClock& clock) : clock_(clock) {}

  void at(double offset, std::function<void()> event) { events_.emplace(start_ + offset, std::move(event)); }
  void publish() { publishStored(0); }
  // A picture the capture stored `ago` seconds before it reached the source's readers.
  void publishStored(double ago) {
    frame_ += 1;
    storedAt_ = clock_.wallMillisPrecise() - ago * 1000;
  }
  void end() { ended_ = true; }
  double elapsed() const { return clock_.now() - start_; }

  // Moves the clock to `until`, running the events due on the way; stops early when the
  // change token moves.
  void runUntil(double until, std::optional<uint64_t> token) {
    while (!events_.empty() && events_.begin()->first <= until) {
      if (token && changeToken() != *token) return;
      auto node = events_.extract(events_.begin());
      if (node.key() > clock_.now()) clock_.advanceTo(node.key());
      node.mapped()();
    }
    if (token && changeToken() != *token) return;
    if (until > clock_.now()) clock_.advanceTo(until);
  }

  uint64_t changeToken() const override { return frame_ + wakes_; }
  bool waitForFrame(uint64_t after, double until) override {
    if (ended_) return false;
    runUntil(until, after);
    return !ended_;
  }
  void wake() override { wakes_ += 1; }
  std::optional<VideoPictureID> newestID() const override {
    if (frame_ == 0) return std::nullopt;
    return VideoPictureID{frame_, 0, 0};
  }
  std::optional<double> newestPublishedAt() const override { return frame_ ? storedAt_ : std::nullopt; }
  std::optional<VideoSourceFrame> latest(const MakeBuffer& make) override {
    if (frame_ == 0) return std::nullopt;
    auto buffer = make(64, 48);
    if (!buffer) return std::nullopt;
    return VideoSourceFrame{*buffer, VideoPictureID{frame_, 0, 0}, 1'700'000'000'123.0};
  }
  std::optional<int> width() const override { return std::nullopt; }
  DisplayCursorFeed* cursorFeed() const override { return feed; }
  std::optional<CaptureActivityWindow> captureWindow() override { return std::nullopt; }

  DisplayCursorFeed* feed = nullptr;

 private:
  ManualClock& clock_;
  double start_ = clock_.now();
  std::multimap<double, std::function<void()>> events_;
  uint64_t frame_ = 0;
  uint64_t wakes_ = 0;
  bool ended_ = false;
  std::optional<double> storedAt_;
};

class ScriptedFeed : public DisplayCursorFeed {
 public:
  void setOnChange(std::function<void()> handler) override { onChange = std::move(handler); }
  std::pair<ClientCursor, std::optional<ClientCursorShape>> currentCursor() override { return {cursor, shape}; }
  void set(ClientCursor next) {
    cursor = next;
    if (onChange) onChange();
  }
  void set(ClientCursor next, ClientCursorShape nextShape) {
    shape = std::move(nextShape);
    set(next);
  }
  ClientCursor cursor;
  std::optional<ClientCursorShape> shape;
  std::function<void()> onChange;
};

struct Part {
  std::string kind;  // picture kinds, or "cursor"
  uint64_t seq;
  double at;  // seconds since the stream began
  std::optional<int> shapeSent;
  ClientCursor cursor;
};

class RecordingSink : public VideoStreamSink {
 public:
  RecordingSink(ScriptedSource& source, double closeAfter) : source_(source), closeAfter_(closeAfter) {}

  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                           std::optional<double>) override {
    parts.push_back({videoPictureKindName(kind), ++seq_, source_.elapsed(), std::nullopt, {}});
    return VideoSinkSent{seq_, static_cast<int64_t>(unit.data.size())};
  }
  std::optional<int64_t> sendCursor(const ClientCursor& cursor, const std::optional<ClientCursorShape>& shape) override {
    parts.push_back({"cursor", ++seq_, source_.elapsed(), shape ? std::optional<int>(shape->id) : std::nullopt, cursor});
    return 40;
  }
  bool isClosed() override { return closedAtStart || source_.elapsed() >= closeAfter_; }

  std::vector<Part> of(const std::string& kind) const {
    std::vector<Part> out;
    for (const auto& part : parts) {
      if (part.kind == kind) out.push_back(part);
    }
    return out;
  }
  std::vector<Part> pictures() const {
    std::vector<Part> out;
    for (const auto& part : parts) {
      if (part.kind != "cursor") out.push_back(part);
    }
    return out;
  }

  std::vector<Part> parts;
  bool closedAtStart = false;

 private:
  ScriptedSource& source_;
  double closeAfter_;
  uint64_t seq_ = 0;
};

class VideoStreamLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { Log::setSink({}); }

  // Every encode from now on gives `output` (the first a key unit unless told otherwise).
  void script(int count, const VideoSessionOutput& output, bool keyFirst = true) {
    std::lock_guard guard(backend->state().mutex);
    for (int i = 0; i < count; ++i) {
      FakeVideoEncoderBackend::Step step;
      step.output = (keyFirst && i == 0) ? FakeVideoEncoderBackend::keyUnit() : output;
      backend->state().steps.push_back(step);
    }
  }

  void run(RecordingSink& sink, VideoStreamOptions options) { runOn(source, sink, options); }
  void runOn(ScriptedSource& on, RecordingSink& sink, VideoStreamOptions options) {
    VideoStreamRuntime runtime;
    runtime.clock = &clock;
    runtime.sleep = [this, &on](double seconds) { on.runUntil(clock.now() + std::max(seconds, 1e-9), std::nullopt); };
    runtime.backend = backend;
    Router::videoStreamLoop(on, sink, options, runtime);
  }

  VideoStreamOptions options(double interval = 1.0 / 30) {
    VideoStreamOptions o;
    o.label = "video: test";
    o.interval = interval;
    o.tuning = StreamTuning::defaults();
    return o;
  }

  bool logged(const std::string& text) const {
    for (const auto& line : lines) {
      if (line == text) return true;
    }
    return false;
  }

  ManualClock clock;
  ScriptedSource source{clock};
  std::shared_ptr<FakeVideoEncoderBackend> backend = std::make_shared<FakeVideoEncoderBackend>();
  std::vector<std::string> lines;
};

VideoSessionOutput bigDelta() { return FakeVideoEncoderBackend::deltaUnit({std::string("\x41") + std::string(20'000, 'x')}); }

TEST_F(VideoStreamLoopTest, UnchangedScreenRefinesThenKeepsAlive) {
  struct Case {
    const char* name;
    VideoSessionOutput refineOutput;
    size_t refines;
  };
  const std::vector<Case> cases = {
      {"small refines end the series after two in a row", FakeVideoEncoderBackend::deltaUnit(), 2},
      {"large refines run to the limit of twenty", bigDelta(), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend = std::make_shared<FakeVideoEncoderBackend>();
    ScriptedSource local(clock);
    script(60, c.refineOutput);
    local.publish();
    RecordingSink sink(local, 13.0);
    runOn(local, sink, options());

    auto pictures = sink.pictures();
    ASSERT_GE(pictures.size(), 1u + c.refines);
    EXPECT_EQ(pictures[0].kind, "key");
    EXPECT_DOUBLE_EQ(pictures[0].at, 0);
    auto refines = sink.of("refine");
    ASSERT_EQ(refines.size(), c.refines);
    EXPECT_NEAR(refines[0].at, 0.3, 1e-9);
    for (size_t i = 1; i < refines.size(); ++i) EXPECT_NEAR(refines[i].at - refines[i - 1].at, 0.1, 1e-9);
    auto keepalives = sink.of("keepalive");
    ASSERT_EQ(keepalives.size(), 2u);
    EXPECT_NEAR(keepalives[0].at, refines.back().at + 5, 1e-9);
    EXPECT_NEAR(keepalives[1].at, keepalives[0].at + 5, 1e-9);

    // Refines go out at twice the rate (at least 4 Mbit/s) and the rate drops back after.
    std::lock_guard guard(backend->state().mutex);
    const auto& applied = backend->state().appliedBitrates;
    ASSERT_GE(applied.size(), 2 * c.refines);
    EXPECT_EQ(applied[0], 7'000'000);
    EXPECT_EQ(applied[1], 3'500'000);
  }
}

TEST_F(VideoStreamLoopTest, RefineThatComesOutAsKeyIsSentAsKey) {
  {
    std::lock_guard guard(backend->state().mutex);
    FakeVideoEncoderBackend::Step key;
    backend->state().steps.push_back(key);
    backend->state().steps.push_back(key);  // the first refine
  }
  script(30, FakeVideoEncoderBackend::deltaUnit(), false);
  source.publish();
  RecordingSink sink(source, 1.0);
  run(sink, options());
  auto pictures = sink.pictures();
  ASSERT_GE(pictures.size(), 3u);
  EXPECT_EQ(pictures[1].kind, "key");
  EXPECT_NEAR(pictures[1].at, 0.3, 1e-9);
  EXPECT_EQ(pictures[2].kind, "refine");
}

TEST_F(VideoStreamLoopTest, EncoderFailures) {
  auto failed = [] {
    FakeVideoEncoderBackend::Step step;
    step.output = FakeVideoEncoderBackend::failedOutput();
    return step;
  };
  {
    SCOPED_TRACE("three in a row end the stream");
    {
      std::lock_guard guard(backend->state().mutex);
      for (int i = 0; i < 3; ++i) backend->state().steps.push_back(failed());
    }
    source.publish();
    RecordingSink sink(source, 60.0);
    run(sink, options());
    EXPECT_TRUE(sink.parts.empty());
    EXPECT_TRUE(logged("video: test: h264 failed 3x in a row; ending the stream (the client reopens)"));
    EXPECT_LT(source.elapsed(), 1.0);
  }
  {
    SCOPED_TRACE("two failures and a success reset the count; the next picture is a forced key");
    backend = std::make_shared<FakeVideoEncoderBackend>();
    lines.clear();
    {
      std::lock_guard guard(backend->state().mutex);
      auto& steps = backend->state().steps;
      steps.push_back(FakeVideoEncoderBackend::Step{});  // key
      steps.push_back(failed());
      steps.push_back(failed());
      FakeVideoEncoderBackend::Step delta;
      delta.output = FakeVideoEncoderBackend::deltaUnit();
      steps.push_back(delta);
      steps.push_back(failed());
      steps.push_back(failed());
    }
    script(50, FakeVideoEncoderBackend::deltaUnit(), false);
    source.at(0.1, [this] { source.publish(); });
    source.at(0.2, [this] { source.publish(); });
    RecordingSink sink(source, 1.0);
    run(sink, options());
    EXPECT_FALSE(logged("video: test: h264 failed 3x in a row; ending the stream (the client reopens)"));
    EXPECT_GE(sink.pictures().size(), 3u);
    std::lock_guard guard(backend->state().mutex);
    const auto& submitted = backend->state().submitted;
    ASSERT_GE(submitted.size(), 6u);
    // After a failure the encoder is asked for a key picture.
    ASSERT_TRUE(submitted[2].properties);
    EXPECT_TRUE(submitted[2].properties->forceKeyFrame);
    ASSERT_TRUE(submitted[3].properties);
    EXPECT_TRUE(submitted[3].properties->forceKeyFrame);
  }
}

TEST_F(VideoStreamLoopTest, CursorPartsAreSpacedAndSkipUnchangedStates) {
  ScriptedFeed feed;
  feed.cursor = {0.5, 0.5, true, 0};
  source.feed = &feed;
  script(200, FakeVideoEncoderBackend::deltaUnit());
  source.publish();
  // The pointer moves every millisecond for 50 ms, then stands still.
  for (int i = 1; i <= 50; ++i) {
    source.at(i * 0.001, [&feed, i] { feed.set({0.5 + i * 0.001, 0.5, true, 0}); });
  }
  RecordingSink sink(source, 0.5);
  run(sink, options());
  auto cursors = sink.of("cursor");
  ASSERT_GE(cursors.size(), 5u);
  EXPECT_DOUBLE_EQ(cursors[0].at, 0);
  for (size_t i = 1; i < cursors.size(); ++i) {
    EXPECT_GE(cursors[i].at - cursors[i - 1].at, 1.0 / 120 - 1e-9);
    EXPECT_NE(cursors[i].cursor, cursors[i - 1].cursor);
  }
  EXPECT_DOUBLE_EQ(cursors.back().cursor.x, 0.55);
  EXPECT_LT(cursors.back().at, 0.07);
}

TEST_F(VideoStreamLoopTest, ThirtyThirdShapeEmptiesTheSentSet) {
  ScriptedFeed feed;
  source.feed = &feed;
  auto shape = [](int id) { return ClientCursorShape{id, "png", 0, 0, 0.01, 0.01}; };
  feed.cursor = {0.5, 0.5, true, 1};
  feed.shape = shape(1);
  for (int id = 2; id <= 33; ++id) {
    source.at(id * 0.02, [&feed, shape, id] { feed.set({0.5, 0.5, true, id}, shape(id)); });
  }
  // Back to the first shape: it was forgotten when the 33rd came, so its image goes again;
  // the 33rd itself is still known.
  source.at(0.70, [&feed, shape] { feed.set({0.5, 0.5, true, 1}, shape(1)); });
  source.at(0.72, [&feed, shape] { feed.set({0.5, 0.5, true, 33}, shape(33)); });
  RecordingSink sink(source, 0.8);
  run(sink, options());
  auto cursors = sink.of("cursor");
  ASSERT_EQ(cursors.size(), 35u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(cursors[i].shapeSent, i + 1);
  EXPECT_EQ(cursors[33].shapeSent, 1);
  EXPECT_EQ(cursors[34].shapeSent, std::nullopt);
}

TEST_F(VideoStreamLoopTest, AckSilenceSwitchesTheWindowOffAndTheStreamGoesOn) {
  script(400, FakeVideoEncoderBackend::deltaUnit());
  for (int i = 0; i < 80; ++i) source.at(i * 0.1, [this] { source.publish(); });
  source.at(0.05, [] {
    auto flow = StreamFlowRegistry::lookup("testabcd01");
    ASSERT_TRUE(flow);
    flow->ack(1, false);
  });
  auto o = options();
  o.streamID = "testabcd01";
  RecordingSink sink(source, 7.0);
  run(sink, o);
  int switchedOff = 0;
  for (const auto& line : lines) {
    if (line == "video: test: no ack for 3 s; flow-control window off for this stream") switchedOff += 1;
  }
  EXPECT_EQ(switchedOff, 1);
  EXPECT_GT(sink.pictures().back().at, 6.5);
  EXPECT_EQ(StreamFlowRegistry::lookup("testabcd01"), nullptr);
}

TEST_F(VideoStreamLoopTest, AcknowledgedKeyRequestForcesAKeyAndRestartsTheRefines) {
  {
    std::lock_guard guard(backend->state().mutex);
    auto& steps = backend->state().steps;
    for (bool key : {true, false, false, true, false, false, false, false}) {
      FakeVideoEncoderBackend::Step step;
      step.output = key ? FakeVideoEncoderBackend::keyUnit() : FakeVideoEncoderBackend::deltaUnit();
      steps.push_back(step);
    }
  }
  source.publish();
  source.at(2.0, [] { StreamFlowRegistry::lookup("keystream01")->ack(1, true); });
  auto o = options();
  o.streamID = "keystream01";
  o.statsInterval = 2.5;
  std::vector<Json> stats;
  o.onStats = [&stats](const Json& s) { stats.push_back(s); };
  RecordingSink sink(source, 3.0);
  run(sink, o);
  auto pictures = sink.pictures();
  ASSERT_EQ(pictures.size(), 6u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"key", 0}, {"refine", 0.3}, {"refine", 0.4}, {"key", 2.0}, {"refine", 2.3}, {"refine", 2.4}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pictures[i].kind, expected[i].first) << i;
    EXPECT_NEAR(pictures[i].at, expected[i].second, 1e-6) << i;
  }
  std::lock_guard guard(backend->state().mutex);
  ASSERT_TRUE(backend->state().submitted[3].properties);
  EXPECT_TRUE(backend->state().submitted[3].properties->forceKeyFrame);
  // The forced key of an unchanged picture counts as a keepalive.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["sent"]["keepalives"], 1);
  EXPECT_EQ(stats[0]["sent"]["live"], 1);
  EXPECT_EQ(stats[0]["sent"]["keys"], 2);
}

TEST_F(VideoStreamLoopTest, ClosedSinkEncodesNothingAndUnregistersItsFlow) {
  source.publish();
  RecordingSink sink(source, 10.0);
  sink.closedAtStart = true;
  auto o = options();
  o.streamID = "closedstream";
  run(sink, o);
  EXPECT_TRUE(sink.parts.empty());
  EXPECT_EQ(StreamFlowRegistry::lookup("closedstream"), nullptr);
  std::lock_guard guard(backend->state().mutex);
  EXPECT_TRUE(backend->state().created.empty());
}

TEST_F(VideoStreamLoopTest, StatisticsOncePerIntervalAndEndOfSource) {
  script(100, FakeVideoEncoderBackend::deltaUnit());
  source.publish();
  source.at(25.0, [this] { source.end(); });
  auto o = options();
  o.statsInterval = 10;
  std::vector<Json> stats;
  o.onStats = [&stats](const Json& s) { stats.push_back(s); };
  RecordingSink sink(source, 100.0);
  run(sink, o);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_NEAR(stats[0]["seconds"].get<double>(), 10.0, 0.3);
  EXPECT_EQ(stats[0]["sent"]["keys"], 1);
  EXPECT_LT(source.elapsed(), 25.3);
  int statLines = 0;
  for (const auto& line : lines) statLines += line.starts_with("video: test stats: last ") ? 1 : 0;
  EXPECT_EQ(statLines, 2);
}

// A link-like sink whose gate is shut until `opensAt` (seconds into the stream), telling when
// it opens or not.
class GatedSink : public RecordingSink, public VideoStreamPacing {
 public:
  GatedSink(ScriptedSource& source, double closeAfter, double opensAt, bool tells)
      : RecordingSink(source, closeAfter), source_(source), opensAt_(opensAt), tells_(tells) {}
  std::optional<int> takePendingBitrate() override { return std::nullopt; }
  bool wantsRefresh(double) override { return false; }
  bool mayWrite() override { return source_.elapsed() >= opensAt_; }
  std::optional<double> opensIn() override {
    if (!tells_ || source_.elapsed() >= opensAt_) return std::nullopt;
    return opensAt_ - source_.elapsed();
  }
  std::optional<Json> takeClosedGate() override { return std::nullopt; }
  std::pair<bool, VideoEncodeOptions> encodeOptions(double) override { return {false, {}}; }
  std::optional<std::string> statsTail() override { return std::nullopt; }
  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                           std::optional<double> publishedAt) override {
    sentPictures.push_back(source_.newestID()->frame);
    return RecordingSink::sendPicture(unit, kind, publishedAt);
  }
  std::vector<uint64_t> sentPictures;  // the source's newest at each send

 private:
  ScriptedSource& source_;
  double opensAt_;
  bool tells_;
};

TEST_F(VideoStreamLoopTest, AGateHeldByTheFrameIntervalLetsTheNextPictureGoFreshWhenItIsDueSoonAfter) {
  // Pictures every 1/60 s asked for, the first at 1 ms: the next is due at 17.7 ms.
  const double interval = 1.0 / 60;
  struct Case {
    const char* name;
    bool tells;
    double opensAt;
    std::optional<double> newer;  // a second picture then
    double sentFrom, sentBy;
    uint64_t picture;  // the one sent first
    double seenAfter = 0;  // the first picture reaches the loop this long after its capture
  };
  for (const Case& c : {
           Case{"opening shortly before the next: the next goes as it comes", true, 0.0115, 0.017, 0.017, 0.017 + 1e-6, 2},
           Case{"the next does not come: the held one a quarter interval past its due time", true, 0.0115,
                std::nullopt, 0.001 + interval * 1.25, 0.001 + interval * 1.25 + 1e-6, 1},
           Case{"opening long before the next: the held one at the opening", true, 0.005, 0.017, 0.005, 0.0052, 1},
           Case{"not told: polled every 4 ms", false, 0.0115, std::nullopt, 0.0115, 0.0155, 1},
           // Seen 9 ms late: from the loop's first sight the next would be due 14 ms after
           // the opening, but it is due an interval after the capture, 5 ms after it.
           Case{"seen late: the next is due an interval after the capture", true, 0.0125, 0.001 + interval,
                0.001 + interval - 1e-6, 0.001 + interval + 1e-6, 2, 0.009}}) {
    SCOPED_TRACE(c.name);
    ManualClock at;
    ScriptedSource on{at};
    if (c.seenAfter > 0) on.at(0.001 + c.seenAfter, [&] { on.publishStored(c.seenAfter); });
    else on.at(0.001, [&] { on.publish(); });
    if (c.newer) on.at(*c.newer, [&] { on.publish(); });
    GatedSink sink(on, 0.1, c.opensAt, c.tells);
    script(1, FakeVideoEncoderBackend::deltaUnit());
    VideoStreamRuntime runtime;
    runtime.clock = &at;
    runtime.sleep = [&](double seconds) { on.runUntil(at.now() + std::max(seconds, 1e-9), std::nullopt); };
    runtime.backend = backend;
    Router::videoStreamLoop(on, sink, options(interval), runtime);
    ASSERT_FALSE(sink.pictures().empty());
    EXPECT_GE(sink.pictures()[0].at, c.sentFrom);
    EXPECT_LE(sink.pictures()[0].at, c.sentBy);
    EXPECT_EQ(sink.sentPictures.front(), c.picture);
  }
}

TEST_F(VideoStreamLoopTest, NoPictureNothingSent) {
  RecordingSink sink(source, 2.0);
  run(sink, options());
  EXPECT_TRUE(sink.parts.empty());
}

}  // namespace
}  // namespace kelo
