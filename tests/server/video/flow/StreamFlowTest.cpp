#include "base/Log.h"
#include "server/video/flow/StreamFlow.h"
#include "server/video/flow/StreamFlowSummary.h"
#include "server/video/flow/StreamRateMeter.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelo {
namespace {

class LogCapture {
 public:
  LogCapture() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { Log::setSink({}); }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

StreamPlayoutReport playout(const char* json) {
  return *StreamPlayoutReport::fromJson(Json::parse(json));
}

class StreamFlowFixture : public ::testing::Test {
 protected:
  std::shared_ptr<StreamFlow> makeFlow(StreamTuning tuning = StreamTuning::defaults(),
                                       std::string id = "stream-0001") {
    auto flow = std::make_shared<StreamFlow>(
        std::move(id), "[s1]", StreamFlowController(tuning, {}, 1.0 / 30), [this] { return now; },
        [this] { ++wakes; });
    std::lock_guard guard(flow->lock);
    flow->controller.apply(StreamNetProfile::choose(std::nullopt, flow->controller.tuning));
    return flow;
  }
  // Feeds RTT samples straight into the controller, as earlier acknowledgements would have.
  // Times are first/perSecond ... last/perSecond, so they are exact where the tests need it.
  void samples(StreamFlow& flow, double rtt, int first, int last, int perSecond) {
    std::lock_guard guard(flow.lock);
    for (int k = first; k <= last; ++k) flow.controller.rttSample(rtt, k / double(perSecond));
  }
  // A picture sent `rtt` before now and acknowledged now.
  void ackAfter(StreamFlow& flow, double rtt, bool keyframe = false) {
    uint64_t seq;
    {
      std::lock_guard guard(flow.lock);
      seq = flow.controller.lastSentSeq + 1;
      flow.controller.pictureSent(seq, now - rtt, std::nullopt);
    }
    flow.ack(seq, keyframe);
  }

  LogCapture log;
  double now = 0;
  int wakes = 0;
  std::shared_ptr<StreamFlow> flow = makeFlow();
};

TEST(StreamFlowRegistry, ValidIDs) {
  EXPECT_FALSE(StreamFlowRegistry::isValidID("abcdefg"));
  EXPECT_TRUE(StreamFlowRegistry::isValidID("abcdefgh"));
  EXPECT_TRUE(StreamFlowRegistry::isValidID(std::string(64, 'a')));
  EXPECT_FALSE(StreamFlowRegistry::isValidID(std::string(65, 'a')));
  EXPECT_TRUE(StreamFlowRegistry::isValidID("AZaz09-_"));
  EXPECT_FALSE(StreamFlowRegistry::isValidID("abcd.efgh"));
  EXPECT_FALSE(StreamFlowRegistry::isValidID("abcd efgh"));
  EXPECT_FALSE(StreamFlowRegistry::isValidID("abcd\xC3\xA9" "fgh"));
  EXPECT_FALSE(StreamFlowRegistry::isValidID(""));
}

TEST_F(StreamFlowFixture, ANewerStreamUnderTheSameIDSurvivesTheOldOnesEnd) {
  auto first = makeFlow(StreamTuning::defaults(), "registry-same-id");
  auto second = makeFlow(StreamTuning::defaults(), "registry-same-id");
  StreamFlowRegistry::registerFlow(first);
  EXPECT_EQ(StreamFlowRegistry::lookup("registry-same-id"), first);
  StreamFlowRegistry::registerFlow(second);
  EXPECT_EQ(StreamFlowRegistry::lookup("registry-same-id"), second);
  StreamFlowRegistry::unregister(first);
  EXPECT_EQ(StreamFlowRegistry::lookup("registry-same-id"), second);
  StreamFlowRegistry::unregister(second);
  EXPECT_EQ(StreamFlowRegistry::lookup("registry-same-id"), nullptr);
  EXPECT_EQ(StreamFlowRegistry::lookup("never-registered"), nullptr);
}

TEST_F(StreamFlowFixture, ANetworkReportChoosesTheProfileForTenSeconds) {
  flow->received(playout(R"({"mode":"smooth","net":{"route":"tunnel","iface":"cellular"}})"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[s1] profile cellular: max 20000 kbps"}));
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(flow->pending.empty());
  now = 10.0;
  flow->received(playout(R"({"mode":"smooth"})"));
  EXPECT_TRUE(log.take().empty());
  flow->netQuality();
  log.take();
  now = 10.5;
  flow->received(playout(R"({"mode":"smooth"})"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[s1] profile wifi: max 20000 kbps"}));
  flow->finish();
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "[s1] ended; last phone net: tunnel cellular \u2192 unknown (few-samples)"}));
}

TEST_F(StreamFlowFixture, AConstrainedNetworkLowersTheBitrateAndWakesTheLoop) {
  flow->received(playout(R"({"mode":"smooth","net":{"iface":"wifi","constrained":true}})"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "[s1] profile constrained: max 2500 kbps",
                            "[s1] bitrate 3500 \u2192 2500 kbps (profile constrained)"}));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(flow->pending, (std::vector<StreamFlowAction>{StreamFlowAction::bitrate(2500)}));
}

TEST_F(StreamFlowFixture, AudioReportsAddUpUntilTheTailIsTaken) {
  EXPECT_FALSE(flow->takePhoneTail());
  {
    std::lock_guard guard(flow->lock);
    flow->audioWindow = StreamAudioReport{};
  }
  EXPECT_FALSE(flow->takePhoneTail());
  EXPECT_FALSE(flow->audioWindow);

  flow->received(playout(R"({"mode":"smooth","fps":30,"audio":{"underruns":2}})"));
  flow->received(playout(R"({"mode":"smooth","fps":29,"audio":{"underruns":3}})"));
  EXPECT_EQ(flow->takePhoneTail(), "phone smooth 29.0 fps; audio underruns 5");
  EXPECT_EQ(flow->takePhoneTail(), "phone smooth 29.0 fps");
  flow->received(playout(R"({"mode":"smooth","audio":{"underruns":1}})"));
  EXPECT_EQ(flow->takePhoneTail(), "phone smooth; audio underruns 1");
}

TEST_F(StreamFlowFixture, GradesAtMostOnceASecondAndLogsOnlyChanges) {
  EXPECT_EQ(flow->netQuality().grade, StreamNetQuality::Grade::unknown);
  EXPECT_TRUE(log.take().empty());  // the grade starts as unknown

  samples(*flow, 0.02, 0, 4, 10);
  now = 0.5;
  EXPECT_EQ(flow->netQuality().grade, StreamNetQuality::Grade::unknown);  // still cached
  now = 1.0;
  auto good = flow->netQuality();
  EXPECT_EQ(good.grade, StreamNetQuality::Grade::good);
  now = 1.5;
  samples(*flow, 0.4, 11, 14, 10);
  EXPECT_EQ(flow->netQuality(), good);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[s1] phone net: rtt 20/20/20 ms jitter 0 ms \u2192 good"}));
  now = 2.0;
  EXPECT_EQ(flow->netQuality().grade, StreamNetQuality::Grade::poor);
  now = 3.0;
  flow->netQuality();
  EXPECT_EQ(log.take().size(), 1u);
}

TEST_F(StreamFlowFixture, AStepDownWritesARateLine) {
  samples(*flow, 0.02, 0, 2, 10);
  samples(*flow, 0.09, 13, 19, 10);
  now = 2.0;
  ackAfter(*flow, 0.09);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[s1] bitrate 3500 \u2192 2975 kbps (qdmin 70 rtt ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("/20 ms cap 3150)"), std::string::npos) << lines[0];
  EXPECT_EQ(flow->pending, (std::vector<StreamFlowAction>{StreamFlowAction::bitrate(2975)}));
  EXPECT_EQ(wakes, 1);
}

TEST_F(StreamFlowFixture, OnlyAClimbThatReachesTheCapIsLogged) {
  samples(*flow, 0.02, 0, 9, 4);
  now = 2.5;
  ackAfter(*flow, 0.02);
  EXPECT_EQ(flow->controller.bitrateKbps, 3850);
  EXPECT_TRUE(log.take().empty());

  auto tuning = StreamTuning::defaults();
  tuning.maxKbps = 3850;
  auto capped = makeFlow(tuning);
  samples(*capped, 0.02, 0, 9, 4);
  ackAfter(*capped, 0.02);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "[s1] bitrate 3500 \u2192 3850 kbps (qdmin 0 rtt 20/20 ms cap -)"}));
}

TEST_F(StreamFlowFixture, RateLineShowsTheSentRateWhenKnown) {
  std::lock_guard guard(flow->lock);
  auto& c = flow->controller;
  c.pictureSent(1, 0.0, 250000);
  c.ceiling = StreamFlowController::Ceiling{3150, 10.0};
  EXPECT_EQ(StreamFlow::rateLine(c, 3500, 1.0),
            "bitrate 3500 \u2192 3500 kbps (qdmin - rtt -/- ms cap 3150 sent 1000 kbps)");
  EXPECT_EQ(StreamFlow::rateLine(c, 3500, 10.0),
            "bitrate 3500 \u2192 3500 kbps (qdmin - rtt -/- ms cap - sent 0 kbps)");
}

TEST_F(StreamFlowFixture, AcksComingBackSwitchTheWindowOnAndWakeTheLoop) {
  ackAfter(*flow, 0.05);
  {
    std::lock_guard guard(flow->lock);
    flow->controller.pictureSent(flow->controller.lastSentSeq + 1, now, std::nullopt);
    ASSERT_TRUE(flow->controller.applyStallRule(now + 3.0));
  }
  now += 5;
  log.take();
  wakes = 0;
  ackAfter(*flow, 1.5);  // too old to switch it back on
  EXPECT_EQ(wakes, 0);
  ackAfter(*flow, 1.5, true);  // but a key request always wakes
  EXPECT_EQ(wakes, 1);
  ackAfter(*flow, 0.2);
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(flow->controller.disabled);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"[s1]: acks are back; flow-control window on again"}));
}

TEST(StreamRateMeter, RateOverTheSpan) {
  StreamRateMeter meter;
  for (double t : {0.0, 0.5, 1.0, 1.5, 2.0}) meter.add(1000, t);
  auto rate = meter.rate(2.0);
  EXPECT_EQ(rate.bytesPerSecond, 2500);
  EXPECT_DOUBLE_EQ(rate.partsPerSecond, 2.5);
  meter.add(1000, 2.6);
  ASSERT_EQ(meter.entries.size(), 4u);
  EXPECT_EQ(meter.entries.front().at, 1.0);
  EXPECT_EQ(meter.rate(2.6).bytesPerSecond, 2000);
  EXPECT_EQ(meter.rate(100).bytesPerSecond, 0);
  meter.add(3, 200);
  EXPECT_EQ(meter.rate(200).bytesPerSecond, 1);  // truncated
}

StreamFlowSummary exampleSummary() {
  StreamFlowSummary s;
  s.id = "stream-0001";
  s.codec = "h264";
  s.width = 1280;
  s.bitrateKbps = 3500;
  s.bytesPerSecond = 412 * 1024 + 700;
  s.partsPerSecond = 30;
  s.encodeMs = 4.2;
  s.keyFrames = 1;
  return s;
}

TEST(StreamFlowSummary, LineOfAnAdaptedSummary) {
  StreamFlowController c(StreamTuning::defaults(), {}, 1.0 / 30);
  c.apply({"wifi", 20000});
  // Minimum 20 ms; 23 ms at least within the last second (3 ms of queue); a 90th
  // percentile of 90 ms, which makes a window of 8 at 30 pictures per second.
  c.rttSample(0.02, 0.0);
  for (int k = 15; k <= 17; ++k) c.rttSample(0.023, k / 10.0);
  for (int k = 18; k <= 23; ++k) c.rttSample(0.09, k / 10.0);
  c.srtt = 0.035;
  c.ack(0, false, 2.3);
  c.pictureSent(1, 2.4, std::nullopt);
  c.pictureSent(2, 2.4, std::nullopt);
  auto s = exampleSummary();
  s.adapt(c);
  EXPECT_EQ(s.line(),
            "h264 1280px 3500kbps 412KB/s 30.0p/s enc 4.2ms rtt 35/20ms qdmin 3ms cap - climbs 0 "
            "downs 0 win 2/8 limited 0 keys 1");
  s.windowDisabled = true;
  s.heldSteps = 2;
  s.drops = 3;
  s.profile = StreamNetProfile{"cellular", 6000};
  s.ceilingKbps = 3150;
  EXPECT_EQ(s.line(),
            "h264 1280px 3500kbps 412KB/s 30.0p/s enc 4.2ms rtt 35/20ms qdmin 3ms cap 3150 climbs 0 "
            "downs 0 held 2 profile cellular 6000 window off keys 1 drops 3");
}

TEST(StreamFlowSummary, AnUnadaptedSummaryHasNoFlowParts) {
  auto s = exampleSummary();
  s.encodeMs.reset();
  s.bitrateKbps.reset();
  EXPECT_EQ(s.line(), "h264 1280px 412KB/s 30.0p/s keys 1");
  s.windowActive = true;
  s.inFlight = 1;
  s.window = 4;
  EXPECT_EQ(s.line(), "h264 1280px 412KB/s 30.0p/s win 1/4 limited 0 keys 1");
}

TEST(StreamFlowSummary, JSONHasThirtyKeys) {
  auto s = exampleSummary();
  s.encodeMs = 4.25;
  s.partsPerSecond = 29.96;
  s.net = StreamNetQuality::graded(std::nullopt, std::nullopt);
  auto json = s.json();
  EXPECT_EQ(json.size(), 30u);
  EXPECT_EQ(json["cursor"], "composited");
  EXPECT_EQ(json["encodeMs"], 4.3);
  EXPECT_EQ(json["partsPerSecond"], 30.0);
  EXPECT_TRUE(json["rttMinMs"].is_null());
  EXPECT_TRUE(json["phone"].is_null());
  EXPECT_TRUE(json["profile"].is_null());
  EXPECT_EQ(json["net"], Json::parse(R"({"grade":"unknown","reasons":["few-samples"],"client":null})"));
  EXPECT_FALSE(json.contains("adapted"));
  s.cursorClient = true;
  s.profile = StreamNetProfile{"wifi", 20000};
  s.id.reset();
  json = s.json();
  EXPECT_EQ(json["cursor"], "client");
  EXPECT_TRUE(json["id"].is_null());
  EXPECT_EQ(json["profile"], Json::parse(R"({"name":"wifi","maxKbps":20000})"));
}

TEST(StreamFlowSummary, CeilingShowsWhileItOutlivesTheLastSample) {
  StreamFlowController c(StreamTuning::defaults(), {}, 1.0 / 30);
  c.ceiling = StreamFlowController::Ceiling{3150, 30.0};
  StreamFlowSummary s;
  s.adapt(c);
  EXPECT_FALSE(s.ceilingKbps);  // no sample yet
  c.lastSampleAt = 29.0;
  s.adapt(c);
  EXPECT_EQ(s.ceilingKbps, 3150);
  c.lastSampleAt = 30.0;
  s.adapt(c);
  EXPECT_FALSE(s.ceilingKbps);
}

}  // namespace
}  // namespace kelo
