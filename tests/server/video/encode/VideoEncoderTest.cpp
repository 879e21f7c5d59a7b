#include "base/Log.h"
#include "server/video/encode/VideoEncoder.h"
#include "support/FakeVideoEncoderBackend.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelo {
namespace {

using testing::FakeVideoEncoderBackend;
using Delivery = FakeVideoEncoderBackend::Delivery;
using Kind = VideoEncodeResult::Kind;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(AnnexB, ConvertsLengthPrefixedUnits) {
  EXPECT_EQ(VideoEncoder::annexB(bytes({0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06}), 4,
                                 {bytes({0x67, 0x42})}),
            bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x06}));
  EXPECT_EQ(VideoEncoder::annexB(bytes({0, 2, 0x65, 0x88}), 2, {}), bytes({0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(VideoEncoder::annexB(bytes({1, 0x09}), 1, {}), bytes({0, 0, 0, 1, 0x09}));
  EXPECT_EQ(VideoEncoder::annexB("", 4, {bytes({0x67}), bytes({0x68, 0xCE})}),
            bytes({0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0xCE}));
}

TEST(AnnexB, RejectsMalformedInput) {
  EXPECT_FALSE(VideoEncoder::annexB(bytes({0, 0, 2, 0x65, 0x88}), 3, {}));
  EXPECT_FALSE(VideoEncoder::annexB(bytes({0, 0, 0, 0}), 4, {}));                    // length 0
  EXPECT_FALSE(VideoEncoder::annexB(bytes({0, 0, 0, 3, 0x65, 0x88}), 4, {}));        // past the end
  EXPECT_FALSE(VideoEncoder::annexB(bytes({0, 0, 0, 1, 0x65, 0, 0}), 4, {}));        // cut length
  EXPECT_FALSE(VideoEncoder::annexB(bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}), 4, {}));     // huge length
}

TEST(NalUnits, SplitsAtThreeAndFourByteStartCodes) {
  EXPECT_EQ(VideoEncoder::nalUnits(bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42})),
            (std::vector<std::string>{bytes({0x09, 0xF0}), bytes({0x67, 0x42})}));
  EXPECT_TRUE(VideoEncoder::nalUnits(bytes({0, 0, 1})).empty());
  EXPECT_TRUE(VideoEncoder::nalUnits(bytes({0, 0})).empty());
  EXPECT_TRUE(VideoEncoder::nalUnits("").empty());
  EXPECT_EQ(VideoEncoder::nalUnits(bytes({0, 0, 1, 0, 0, 1, 0x41})),
            (std::vector<std::string>{bytes({0x41})}));
  auto annexB = VideoEncoder::annexB(bytes({0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06}), 4,
                                     {bytes({0x67, 0x42})});
  EXPECT_EQ(VideoEncoder::nalUnits(*annexB),
            (std::vector<std::string>{bytes({0x67, 0x42}), bytes({0x65, 0x88}), bytes({0x06})}));
}

TEST(VideoEncoder, BitrateFloor) {
  for (auto [given, stored] : std::vector<std::pair<int, int>>{
           {0, 50000}, {-5, 50000}, {50000, 50000}, {50001, 50001}, {4000000, 4000000}}) {
    EXPECT_EQ(VideoEncoder::flooredBitrate(given), stored) << given;
  }
  VideoEncoder encoder(std::make_shared<FakeVideoEncoderBackend>(), VideoCodec::h264, -1, 60);
  EXPECT_EQ(encoder.bitrate(), 50000);
}

TEST(VideoEncoder, PresentationTimesRiseStrictly) {
  EXPECT_EQ(VideoEncoder::presentationTime(5.0, std::nullopt), 5000000);
  EXPECT_EQ(VideoEncoder::presentationTime(5.0, 5000000), 5000001);
  EXPECT_EQ(VideoEncoder::presentationTime(4.0, 5000000), 5000001);
  EXPECT_EQ(VideoEncoder::presentationTime(5.5, 5000000), 5500000);
  EXPECT_EQ(VideoEncoder::presentationTime(1e300, std::nullopt), 9000000000000000000);
}

class VideoEncoderFixture : public ::testing::Test {
 protected:
  VideoEncoderFixture() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex);
      lines.emplace_back(line);
    });
  }
  ~VideoEncoderFixture() override { Log::setSink({}); }

  VideoEncodeResult encodeAt(double time, int width = 1280, int height = 720, bool key = false,
                             const VideoEncodeOptions& options = {}, double timeout = 0.5) {
    return encoder.encodeFrame(FakeVideoEncoderBackend::picture(width, height), time, key, options,
                               timeout);
  }
  FakeVideoEncoderBackend::State& state() { return backend->state(); }
  void script(FakeVideoEncoderBackend::Step step) { state().steps.push_back(std::move(step)); }
  std::vector<std::string> takeLines() {
    std::lock_guard guard(mutex);
    return std::exchange(lines, {});
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<FakeVideoEncoderBackend> backend = std::make_shared<FakeVideoEncoderBackend>();
  VideoEncoder encoder{backend, VideoCodec::h264, 3'500'000, 60};
};

TEST_F(VideoEncoderFixture, KeyUnitsCarryTheParameterSetsAndDeltaUnitsDoNot) {
  script({0, Delivery::immediately, FakeVideoEncoderBackend::keyUnit()});
  script({0, Delivery::immediately, FakeVideoEncoderBackend::deltaUnit()});
  auto key = encodeAt(1.0, 1280, 720, true);
  ASSERT_EQ(key.kind, Kind::unit);
  EXPECT_TRUE(key.unit->isKey);
  EXPECT_EQ(key.unit->data, bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(key.unit->width, 1280);
  EXPECT_EQ(key.unit->height, 720);
  auto delta = encodeAt(1.1);
  ASSERT_EQ(delta.kind, Kind::unit);
  EXPECT_FALSE(delta.unit->isKey);
  EXPECT_EQ(delta.unit->data, bytes({0, 0, 0, 1, 0x41, 0x9A}));
  EXPECT_EQ(encoder.sessionsCreated(), 1);
  EXPECT_EQ(encoder.size(), std::make_pair(1280, 720));
  ASSERT_EQ(state().created.size(), 1u);
  EXPECT_EQ(state().created[0], (VideoSessionRequest{VideoCodec::h264, 1280, 720, 3'500'000, 60, false}));
  ASSERT_EQ(state().submitted.size(), 2u);
  EXPECT_TRUE(state().submitted[0].properties && state().submitted[0].properties->forceKeyFrame);
  EXPECT_FALSE(state().submitted[1].properties);
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(VideoEncoderFixture, ASampleWithoutAttachmentsIsAKeyFrame) {
  auto output = FakeVideoEncoderBackend::keyUnit();
  output.sample->notSync.reset();
  script({0, Delivery::immediately, output});
  auto result = encodeAt(1.0);
  ASSERT_EQ(result.kind, Kind::unit);
  EXPECT_TRUE(result.unit->isKey);
}

TEST_F(VideoEncoderFixture, AnUnusableSampleFailsAndRebuilds) {
  auto noFormat = FakeVideoEncoderBackend::deltaUnit();
  noFormat.sample->format.reset();
  auto badLength = FakeVideoEncoderBackend::keyUnit();
  badLength.sample->format->nalLength = 3;
  auto empty = FakeVideoEncoderBackend::keyUnit();
  empty.sample->data = "";
  auto noSets = FakeVideoEncoderBackend::deltaUnit();
  noSets.sample->format->sets.clear();
  auto emptySet = FakeVideoEncoderBackend::keyUnit();
  emptySet.sample->format->sets.push_back("");
  for (const auto& output :
       {noFormat, badLength, empty, noSets, emptySet, FakeVideoEncoderBackend::failedOutput()}) {
    script({0, Delivery::immediately, output});
    EXPECT_EQ(encodeAt(1.0).kind, Kind::failed);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "video: h264 produced no output for a frame; rebuilding the session"}));
    EXPECT_EQ(encoder.size(), std::make_pair(0, 0));
  }
  EXPECT_EQ(encoder.sessionsCreated(), 6);
  EXPECT_EQ(state().invalidations, 6);
}

TEST_F(VideoEncoderFixture, ADroppedPictureKeepsTheSession) {
  script({0, Delivery::immediately, FakeVideoEncoderBackend::droppedOutput()});
  EXPECT_EQ(encodeAt(1.0).kind, Kind::dropped);
  EXPECT_EQ(encoder.drops(), 1);
  EXPECT_EQ(state().invalidations, 0);
  EXPECT_EQ(encoder.size(), std::make_pair(1280, 720));
  script({0, Delivery::immediately, FakeVideoEncoderBackend::droppedOutput()});
  EXPECT_FALSE(encoder.encode(FakeVideoEncoderBackend::picture(1280, 720), 1.1, false));
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(VideoEncoderFixture, ASubmitFailureRebuildsTheSession) {
  script({-12903, Delivery::immediately, {}});
  EXPECT_EQ(encodeAt(1.0).kind, Kind::failed);
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{"video: h264 encode failed (-12903); rebuilding the session"}));
  EXPECT_EQ(state().invalidations, 1);
  EXPECT_EQ(encodeAt(1.1).kind, Kind::unit);
  EXPECT_EQ(encoder.sessionsCreated(), 2);
}

TEST_F(VideoEncoderFixture, LateOutputIsFlushedOut) {
  script({0, Delivery::onFlush, FakeVideoEncoderBackend::keyUnit()});
  auto result = encodeAt(2.0);
  EXPECT_EQ(result.kind, Kind::unit);
  EXPECT_EQ(encoder.flushes(), 1);
  EXPECT_TRUE(encoder.lastTiming().flushed);
  ASSERT_EQ(state().completions.size(), 1u);
  EXPECT_EQ(state().completions[0], 2000000);
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(VideoEncoderFixture, NoOutputEvenAfterTheFlushTimesOut) {
  script({0, Delivery::never, {}});
  EXPECT_EQ(encodeAt(2.0, 1280, 720, false, {}, 0.01).kind, Kind::failed);
  EXPECT_EQ(encoder.flushes(), 1);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             "video: h264 produced no output for a frame (timeout); rebuilding the session"}));
  EXPECT_EQ(state().invalidations, 1);
}

TEST_F(VideoEncoderFixture, TinyPicturesGetNoSession) {
  EXPECT_EQ(encodeAt(1.0, 15, 100).kind, Kind::failed);
  EXPECT_EQ(encodeAt(1.0, 100, 15).kind, Kind::failed);
  EXPECT_TRUE(state().created.empty());
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(encoder.sessionsCreated(), 0);
}

TEST_F(VideoEncoderFixture, ANewSizeCompletesAndReplacesTheSession) {
  encodeAt(5.0);
  encodeAt(4.0);
  ASSERT_EQ(state().submitted.size(), 2u);
  EXPECT_EQ(state().submitted[1].ptsMicros, 5000001);
  encodeAt(3.0, 640, 360);
  EXPECT_EQ(encoder.sessionsCreated(), 2);
  EXPECT_EQ(state().invalidations, 1);
  EXPECT_EQ(state().completions, (std::vector<std::optional<int64_t>>{std::nullopt}));
  EXPECT_EQ(state().submitted[2].ptsMicros, 3000000);  // the caller's time again
  EXPECT_EQ(state().liveSessions, 1);
  EXPECT_EQ(encoder.size(), std::make_pair(640, 360));
}

TEST_F(VideoEncoderFixture, SessionCreationFailuresAreLoggedAndRetried) {
  state().createStatuses = {-12908};
  EXPECT_EQ(encodeAt(1.0).kind, Kind::failed);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             "video: h264 low-latency session create failed (-12908) at 1280x720"}));
  EXPECT_EQ(encoder.sessionsCreated(), 0);
  EXPECT_EQ(encodeAt(1.1).kind, Kind::unit);
  EXPECT_EQ(encoder.sessionsCreated(), 1);
}

TEST_F(VideoEncoderFixture, APrepareFailureIsSilent) {
  state().prepareStatus = -1;
  EXPECT_EQ(encodeAt(1.0).kind, Kind::failed);
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(state().invalidations, 1);
  EXPECT_EQ(state().liveSessions, 0);
}

TEST_F(VideoEncoderFixture, SetBitrateAppliesOnlyChanges) {
  encoder.setBitrate(2'000'000);  // no session yet: stored for the next one
  EXPECT_TRUE(state().appliedBitrates.empty());
  encodeAt(1.0);
  EXPECT_EQ(state().created[0].bitrate, 2'000'000);
  encoder.setBitrate(2'000'000);
  EXPECT_TRUE(state().appliedBitrates.empty());
  encoder.setBitrate(10);
  EXPECT_EQ(state().appliedBitrates, std::vector<int>{50000});
  EXPECT_EQ(encoder.bitrate(), 50000);
}

TEST_F(VideoEncoderFixture, LongTermReferencesOnlyWhenGranted) {
  auto token = std::make_shared<VideoLTRToken>();
  VideoEncodeOptions options{{token}, true};

  encoder.setLTR(true);
  state().ltrReadBack = std::nullopt;  // cannot be read: off
  encodeAt(1.0, 1280, 720, false, options);
  EXPECT_EQ(encoder.ltrEnabled(), false);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             "video: h264 session without long-term references (recovery = key frames)"}));
  EXPECT_FALSE(state().submitted.back().properties);

  encoder.invalidate();
  state().ltrReadBack = true;
  EXPECT_EQ(encodeAt(2.0, 1280, 720, false, options).kind, Kind::unit);
  EXPECT_TRUE(takeLines().empty());
  EXPECT_TRUE(state().created.back().ltr);
  const VideoFrameProperties none;
  const auto& granted = state().submitted.back().properties;
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted.value_or(none).acknowledgedTokens, options.acknowledgedTokens);
  EXPECT_TRUE(granted.value_or(none).forceLTRRefresh);
  EXPECT_FALSE(granted.value_or(none).forceKeyFrame);

  encodeAt(2.1, 1280, 720, true, options);  // a key frame makes the refresh pointless
  const auto& keyed = state().submitted.back().properties;
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed.value_or(none).forceKeyFrame);
  EXPECT_FALSE(keyed.value_or(none).forceLTRRefresh);

  encodeAt(2.2, 1280, 720, false, VideoEncodeOptions{});
  EXPECT_FALSE(state().submitted.back().properties);
}

TEST_F(VideoEncoderFixture, TheLTRTokenTravelsWithTheUnit) {
  auto output = FakeVideoEncoderBackend::deltaUnit();
  output.sample->ltrToken = std::make_shared<VideoLTRToken>(VideoLTRToken{42});
  script({0, Delivery::immediately, output});
  auto result = encodeAt(1.0);
  ASSERT_TRUE(result.unit && result.unit->ltrToken);
  EXPECT_EQ(std::any_cast<int>(result.unit->ltrToken->value), 42);
}

TEST_F(VideoEncoderFixture, InputBuffersComeFromTheSessionPoolTagged) {
  auto buffer = encoder.makeInputBuffer(1920, 1080);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width, 1920);
  EXPECT_TRUE(buffer->taggedBT709);
  EXPECT_EQ(encoder.sessionsCreated(), 1);
  state().hasPool = false;
  EXPECT_FALSE(encoder.makeInputBuffer(1920, 1080));
  EXPECT_FALSE(encoder.makeInputBuffer(8, 8));
}

struct HardwareCase {
  std::optional<std::string> id;
  std::optional<bool> using_;
  std::optional<std::vector<VideoEncoderListEntry>> list;
  bool isHardware;
};

class HardwareDetection : public VideoEncoderFixture,
                          public ::testing::WithParamInterface<HardwareCase> {};

TEST_P(HardwareDetection, Verdict) {
  const auto& c = GetParam();
  state().encoderID = c.id;
  state().usingHardware = c.using_;
  state().encoderList = c.list;
  encodeAt(1.0);
  EXPECT_EQ(encoder.isHardware(), c.isHardware);
  EXPECT_EQ(encoder.encoderID(), c.id);
}

using List = std::vector<VideoEncoderListEntry>;

INSTANTIATE_TEST_SUITE_P(
    Values, HardwareDetection,
    ::testing::Values(
        HardwareCase{"enc.sw", true, std::nullopt, false},
        HardwareCase{"enc.hw", true, std::nullopt, true},
        HardwareCase{"enc.rtvc", false, std::nullopt, true},
        HardwareCase{"enc.hw", false, std::nullopt, false},
        HardwareCase{std::nullopt, std::nullopt, std::nullopt, true},  // unknown: hardware
        HardwareCase{"enc.hw", std::nullopt, std::nullopt, true},      // no list: unknown
        HardwareCase{"enc.hw", std::nullopt, List{{"enc.hw", true}}, true},
        HardwareCase{"enc.hw", std::nullopt, List{{"enc.hw", false}}, false},
        HardwareCase{"enc.hw", std::nullopt, List{{"enc.hw", std::nullopt}}, false},
        HardwareCase{"enc.hw", std::nullopt, List{{"other", true}}, false}));

}  // namespace
}  // namespace kelo
