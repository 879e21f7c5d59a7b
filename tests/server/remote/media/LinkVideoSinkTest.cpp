#include "server/remote/media/LinkVideoSink.h"

#include "base/Log.h"
#include "support/FakeMediaSession.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Book = LinkRecoveryBook<int>;

VideoAccessUnit unit(bool key = false, std::optional<int> token = std::nullopt) {
  VideoAccessUnit u;
  u.data = key ? "KEY" : "delta";
  u.isKey = key;
  u.width = 1280;
  u.height = 720;
  if (token) u.ltrToken = std::make_shared<VideoLTRToken>(VideoLTRToken{*token});
  return u;
}

int tokenValue(const std::shared_ptr<VideoLTRToken>& token) { return std::any_cast<int>(token->value); }

struct LinkVideoSinkTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<FakeMediaSession> session = std::make_shared<FakeMediaSession>();
  LinkVideoSink sink{session, 3, std::nullopt, clock};
  int wakes = 0;
  std::vector<std::string> logged;
  LinkVideoSinkTest() {
    sink.setWake([this] { ++wakes; });
    Log::setSink([this](std::string_view line) { logged.emplace_back(line); });
  }
  ~LinkVideoSinkTest() override { Log::setSink(nullptr); }

  kk_link_ffi::FrameMeta lastMeta() { return session->frames.back().meta; }
};

TEST(LinkRecoveryBook, AKeyPictureForgetsEveryReferenceAndRestartsTheChain) {
  Book book;
  book.sent(1, {LinkFrameKind::Kind::key}, 10, 1.0);
  book.sent(2, {}, 20, 1.1);
  book.delivered(2);
  ASSERT_TRUE(book.acknowledged);
  EXPECT_EQ(book.acknowledged->first, 2u);
  book.keyWanted = book.recoveryWanted = true;
  book.sent(3, {LinkFrameKind::Kind::key}, std::nullopt, 2.0);
  EXPECT_TRUE(book.references.empty());
  EXPECT_FALSE(book.acknowledged);
  EXPECT_FALSE(book.keyWanted || book.recoveryWanted);
  ASSERT_EQ(book.restarts.size(), 1u);
  EXPECT_EQ(book.restarts[0], std::make_pair(3u, 0u));
  // Delivery of an older frame acknowledges nothing: its references are gone.
  book.sent(4, {}, 40, 2.1);
  book.delivered(2);
  book.delivered(3);
  EXPECT_FALSE(book.acknowledged);
}

TEST(LinkRecoveryBook, ChainsFollowRecoveriesBackToTheirBase) {
  Book book;
  book.sent(1, {LinkFrameKind::Kind::key}, 1, 0);
  for (uint32_t f = 2; f <= 5; ++f) book.sent(f, {}, static_cast<int>(f), 0);
  book.sent(6, LinkFrameKind::recovery(3), 6, 0);  // 4 and 5 were lost
  book.sent(7, {}, 7, 0);
  struct Case {
    uint32_t reference, frame;
    bool inChain;
  };
  const Case cases[] = {
      {1, 5, true}, {3, 7, true}, {2, 7, true}, {4, 7, false}, {5, 7, false}, {6, 7, true}, {1, 1, true}, {0, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(book.inChain(c.reference, c.frame), c.inChain) << c.reference << " " << c.frame;
  EXPECT_FALSE(Book{}.inChain(1, 2));
  // Delivery of 7 acknowledges 7; a stale report changes nothing.
  book.delivered(7);
  EXPECT_EQ(book.acknowledged->first, 7u);
  book.delivered(5);
  EXPECT_EQ(book.newestDelivered, 7u);
  EXPECT_EQ(book.acknowledged->first, 7u);
}

TEST(LinkRecoveryBook, KeepsOnlyTheNewest32References) {
  Book book;
  book.sent(1, {LinkFrameKind::Kind::key}, std::nullopt, 0);
  for (uint32_t f = 2; f <= 41; ++f) book.sent(f, {}, static_cast<int>(f), 0);
  EXPECT_EQ(book.references.size(), 32u);
  EXPECT_EQ(book.references.front().first, 10u);
  book.delivered(5);
  EXPECT_FALSE(book.acknowledged);
  book.delivered(41);
  EXPECT_EQ(book.acknowledged->first, 41u);
}

TEST_F(LinkVideoSinkTest, TheSessionsRateReachesTheFirstPicture) {
  LinkVideoSink started(session, 1, 2'000'000, clock);
  EXPECT_EQ(started.takePendingBitrate(), 2'000'000);
  EXPECT_EQ(started.takePendingBitrate(), std::nullopt);
  EXPECT_EQ(started.statsTail(), "link target 2.0 Mbps keys 0 recoveries 0");
  EXPECT_EQ(sink.statsTail(), "link target - Mbps keys 0 recoveries 0");
  sink.targetBitrate(30'000);
  sink.targetBitrate(1'250'000);
  EXPECT_EQ(sink.takePendingBitrate(), 1'250'000);
  sink.targetBitrate(uint64_t{1} << 40);
  EXPECT_EQ(sink.takePendingBitrate(), std::numeric_limits<int>::max());
}

TEST_F(LinkVideoSinkTest, PicturesCarryTheirKindSizeAndCaptureTime) {
  auto sent = sink.sendPicture(unit(true), VideoPictureKind::key, 1'700'000'000'123.0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->seq, 1u);
  EXPECT_EQ(sent->bytes, 3);
  auto meta = lastMeta();
  EXPECT_EQ(meta.kind, kk_link_ffi::FrameKind::key);
  EXPECT_EQ(meta.width, 1280);
  EXPECT_EQ(meta.captureUs, 1'700'000'000'123'000u);
  EXPECT_EQ(meta.auLen, 3u);
  struct Case {
    VideoPictureKind loop;
    kk_link_ffi::FrameKind sent;
  };
  for (auto c : {Case{VideoPictureKind::delta, kk_link_ffi::FrameKind::delta},
                 Case{VideoPictureKind::key, kk_link_ffi::FrameKind::delta},
                 Case{VideoPictureKind::refine, kk_link_ffi::FrameKind::refine},
                 Case{VideoPictureKind::keepalive, kk_link_ffi::FrameKind::keepalive}}) {
    sink.sendPicture(unit(), c.loop, std::nullopt);
    EXPECT_EQ(lastMeta().kind, c.sent);
    EXPECT_EQ(lastMeta().captureUs, uint64_t(clock.wallMillis()) * 1000);
  }
  sink.setCodec(VideoCodec::hevc);
  sink.sendPicture(unit(), VideoPictureKind::delta, -5.0);
  EXPECT_EQ(lastMeta().codec, kk_link_ffi::Codec::hevc);
  EXPECT_EQ(lastMeta().captureUs, 0u);
}

TEST_F(LinkVideoSinkTest, KeyRequestsWaitHalfASecondAfterTheLastKeyAndOneKeyServesThemAll) {
  sink.sendPicture(unit(true), VideoPictureKind::key, std::nullopt);
  clock.advance(0.1);
  sink.keyframeNeeded();
  clock.advance(0.2);
  sink.keyframeNeeded();
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(sink.wantsRefresh(clock.now()));
  EXPECT_FALSE(sink.encodeOptions(clock.now()).first);
  clock.advance(0.2);
  EXPECT_TRUE(sink.wantsRefresh(clock.now()));
  EXPECT_TRUE(sink.encodeOptions(clock.now()).first);
  sink.sendPicture(unit(true), VideoPictureKind::key, std::nullopt);
  EXPECT_FALSE(sink.wantsRefresh(clock.now() + 1));
  EXPECT_EQ(sink.statsTail(), "link target - Mbps keys 2 recoveries 0");
}

TEST_F(LinkVideoSinkTest, LossWithAnAcknowledgedReferenceIsRepairedByARecoveryAtOnce) {
  sink.sendPicture(unit(true, 1), VideoPictureKind::key, std::nullopt);
  sink.sendPicture(unit(false, 2), VideoPictureKind::delta, std::nullopt);
  sink.frameDelivered(2);
  sink.sendPicture(unit(false, 3), VideoPictureKind::delta, std::nullopt);
  sink.recoveryNeeded(std::nullopt);
  EXPECT_TRUE(sink.wantsRefresh(clock.now()));
  auto [forceKey, options] = sink.encodeOptions(clock.now());
  EXPECT_FALSE(forceKey);
  EXPECT_TRUE(options.forceLTRRefresh);
  ASSERT_EQ(options.acknowledgedTokens.size(), 1u);
  EXPECT_EQ(tokenValue(options.acknowledgedTokens[0]), 2);
  sink.sendPicture(unit(false, 4), VideoPictureKind::delta, std::nullopt);
  EXPECT_EQ(lastMeta().kind, kk_link_ffi::FrameKind::recovery);
  EXPECT_EQ(lastMeta().recoveryBase, 2u);
  auto book = sink.book();
  EXPECT_FALSE(book.recoveryWanted);
  EXPECT_EQ(book.restarts.back(), std::make_pair(4u, 2u));
  EXPECT_EQ(sink.statsTail(), "link target - Mbps keys 1 recoveries 1");
}

TEST_F(LinkVideoSinkTest, LossWithoutAReferenceAsksForAKeyOnceAllowed) {
  sink.sendPicture(unit(true, 1), VideoPictureKind::key, std::nullopt);
  sink.recoveryNeeded(1);  // the key picture itself is the only reference: acknowledged
  EXPECT_TRUE(sink.book().acknowledged);
  LinkVideoSink fresh(session, 4, std::nullopt, clock);
  fresh.sendPicture(unit(true), VideoPictureKind::key, std::nullopt);
  fresh.recoveryNeeded(std::nullopt);
  EXPECT_FALSE(fresh.wantsRefresh(clock.now()));
  EXPECT_FALSE(fresh.encodeOptions(clock.now()).first);
  clock.advance(0.5);
  EXPECT_TRUE(fresh.wantsRefresh(clock.now()));
  auto [forceKey, options] = fresh.encodeOptions(clock.now());
  EXPECT_TRUE(forceKey);
  EXPECT_FALSE(options.forceLTRRefresh);
  EXPECT_TRUE(options.acknowledgedTokens.empty());
}

TEST_F(LinkVideoSinkTest, ARefusedFrameOnAnOpenSessionIsCountedLoggedAndRepaired) {
  sink.sendPicture(unit(true), VideoPictureKind::key, std::nullopt);
  session->refuseFrames = true;
  auto sent = sink.sendPicture(unit(), VideoPictureKind::delta, std::nullopt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->seq, 0u);
  EXPECT_EQ(sent->bytes, 0);
  EXPECT_TRUE(sink.book().recoveryWanted);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "video: link stream 3: frame not sent (media: queue full); recovering");
  EXPECT_EQ(sink.statsTail(), "link target - Mbps keys 1 recoveries 0 unsent 1");
  session->close();
  EXPECT_FALSE(sink.sendPicture(unit(), VideoPictureKind::delta, std::nullopt));
  EXPECT_TRUE(sink.isClosed());
}

TEST_F(LinkVideoSinkTest, CursorUpdatesBringNewShapesFirst) {
  std::vector<int> shapes;
  sink.setShapeCallback([&](const ClientCursorShape& shape) { shapes.push_back(shape.id); });
  ClientCursorShape shape;
  shape.id = 7;
  auto bytes = sink.sendCursor({0.25, 0.5, true, 7}, shape);
  ASSERT_EQ(session->cursors.size(), 1u);
  EXPECT_EQ(session->cursors[0], R"({"shapeId":7,"visible":true,"x":0.25,"y":0.5})");
  EXPECT_EQ(bytes, static_cast<int64_t>(session->cursors[0].size()));
  EXPECT_EQ(shapes, std::vector<int>{7});
  sink.sendCursor({0.3, 0.5, true, 7}, std::nullopt);
  EXPECT_EQ(shapes.size(), 1u);
  session->close();
  EXPECT_FALSE(sink.sendCursor({0.3, 0.5, true, 7}, std::nullopt));
}

TEST_F(LinkVideoSinkTest, TheFirstCloseReasonWinsAndEveryCloseWakesTheLoop) {
  EXPECT_FALSE(sink.isClosed());
  sink.close("closed by the phone");
  sink.close("the session ended");
  EXPECT_TRUE(sink.isClosed());
  EXPECT_EQ(sink.closeReason(), "closed by the phone");
  EXPECT_EQ(wakes, 2);
}

TEST_F(LinkVideoSinkTest, AHeldGateRefusesWithoutAGateRecord) {
  EXPECT_TRUE(sink.mayWrite());
  session->gateOpen = false;
  EXPECT_FALSE(sink.mayWrite());
  EXPECT_FALSE(sink.takeClosedGate());
  EXPECT_FALSE(sink.opensIn());
  // Held by the frame interval alone: the session says when it opens.
  session->gateOpensInUs = 12'500;
  EXPECT_FALSE(sink.mayWrite());
  EXPECT_EQ(sink.opensIn(), std::optional<double>(0.0125));
  session->gateOpen = true;
  EXPECT_TRUE(sink.mayWrite());
  EXPECT_FALSE(sink.opensIn());
}

TEST_F(LinkVideoSinkTest, TheStatisticsTailEndsWithThePhonesSide) {
  auto reports = std::make_shared<LinkReports>("link P");
  sink.setReports(reports);
  EXPECT_EQ(sink.statsTail(), "link target - Mbps keys 0 recoveries 0");
  reports->received(*StreamPlayoutReport::fromJson({{"mode", "smooth"}}), std::nullopt, 1);
  EXPECT_EQ(sink.statsTail(), "link target - Mbps keys 0 recoveries 0; phone " +
                                  StreamPlayoutReport::fromJson({{"mode", "smooth"}})->compactLine());
}

}  // namespace
}  // namespace kelo
