#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "../SessionHarness.h"
#include "base/async/Clock.h"
#include "link/core/session/MediaClock.h"

namespace kk_link::test {
namespace {

using session::CloseCode;
using session::CloseInfo;

struct Sessions : ::testing::Test {
  Harness h{std::make_shared<FixedAuth>(server::AuthAccept{})};
  session::Session client, server;
  void SetUp() override { std::tie(client, server) = h.connect(); }
  // Sessions end with their test, so no session task is left running at exit.
  void TearDown() override {
    client.inner()->close_now(session::CloseCode::normal, "test over");
    run(client.wait_closed());
    if (server.inner()) run(server.wait_closed());
  }

  void raw_control(const std::string& bytes) {
    run([&]() -> asio::awaitable<void> { co_await client.inner()->control_tx->write_all(bytes); }());
  }
  void control(const kelo::Json& m) { run(client.send_control(m)); }
};

std::string frame_of_length(size_t n) {
  std::string json = "{\"t\":\"x\",\"p\":\"" + std::string(n - 16, 'a') + "\"}";
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char((json.size() >> (24 - 8 * i)) & 0xFF);
  return out + json;
}

TEST_F(Sessions, ControlMessagesWithoutTAreDroppedOthersDelivered) {
  control(kelo::Json{{"t", 5}});
  control(kelo::Json{{"x", 1}});
  control(kelo::Json{{"t", "bye"}, {"reason", "q"}});  // on QUIC a bye is the application's
  control(kelo::Json{{"t", "link.probe.done"}});       // a client's probe type, on the server
  auto a = run(server.next_control());
  auto b = run(server.next_control());
  EXPECT_EQ((*a)["t"], "bye");
  EXPECT_EQ((*b)["t"], "link.probe.done");
  EXPECT_FALSE(server.is_closed());
}

TEST_F(Sessions, LargestControlFrameIsReadOneByteMoreClosesWithProtocol) {
  raw_control(frame_of_length(262'144));
  auto m = run(server.next_control());
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["t"], "x");
  raw_control(frame_of_length(262'145));
  CloseInfo info = run(server.wait_closed());
  EXPECT_EQ(info.code, CloseCode(CloseCode::protocol));
  EXPECT_FALSE(info.remote);
  EXPECT_EQ(info.reason, "frame of 262145 bytes is over 262144");
  EXPECT_FALSE(run(server.next_control()));  // the end, once the queue is empty
}

TEST_F(Sessions, PeerStatisticsReplaceOnlyWhenTheyRead) {
  stats::StatsSnapshot snap;
  snap.rttMinMs = 1.5;
  control(snap.to_message());
  control(kelo::Json{{"t", "after"}});
  run(server.next_control());
  ASSERT_TRUE(server.peer_stats());
  EXPECT_EQ(server.peer_stats()->rttMinMs, 1.5);
  kelo::Json bad = snap.to_message();
  bad.erase("rttMinMs");
  bad["bytesSent"] = 9;
  control(bad);
  control(kelo::Json{{"t", "after"}});
  run(server.next_control());
  EXPECT_EQ(server.peer_stats()->bytesSent, 0u);
}

TEST_F(Sessions, DatagramsAreRoutedByTheirFirstByte) {
  for (std::string d : {std::string("\x61hello"), std::string("\x01x"), std::string("\x12y")})
    ASSERT_FALSE(h.client->send_datagram(d));
  auto got = run(server.recv_datagram(6));
  EXPECT_EQ(got, "\x61hello");
  EXPECT_FALSE(server.media().in_use());
  ASSERT_FALSE(h.client->send_datagram(std::string("\x11garbage")));  // a media channel
  settle();
  EXPECT_TRUE(server.media().in_use());
  for (uint8_t b : {0x11, 0x21, 0x31, 0x41, 0x51}) EXPECT_TRUE(session::is_media_datagram(std::string(1, char(b))));
  for (uint8_t b : {0x61, 0x01, 0x12}) EXPECT_FALSE(session::is_media_datagram(std::string(1, char(b))));
  EXPECT_FALSE(session::is_media_datagram(""));
}

TEST_F(Sessions, FirstLocalCloseIsKept) {
  server.inner()->close_now(CloseCode::busy, "first");
  server.inner()->close_now(CloseCode::normal, "second");
  CloseInfo info = run(server.wait_closed());
  EXPECT_EQ(info, (CloseInfo{CloseCode::busy, "first", false}));
  CloseInfo peer = run(client.wait_closed());
  EXPECT_EQ(peer, (CloseInfo{CloseCode::busy, "first", true}));
  std::string again = "again";
  run(server.close(CloseCode::normal, again));  // the connection has ended: nothing happens
  EXPECT_EQ(*server.close_info(), info);
}

TEST_F(Sessions, MediaCallsOfTheOtherSideAreRefused) {
  kk_link_media::wire::FrameMeta meta;
  try {
    client.media().send_frame(1, meta, "x");
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "a server-side media call on a client session");
  }
  try {
    server.media().send_input(0, "{}");
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "a client-side media call on a server session");
  }
  try {
    server.media().send_frame(1, meta, "x");
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Media);
    EXPECT_EQ(e.message(), "send_frame: UnknownStream");
  }
  EXPECT_NO_THROW(client.media().request_keyframe(1));
  EXPECT_NO_THROW(server.media().request_keyframe(1));
}

TEST_F(Sessions, OpenVideoSetsTheStreamBit) {
  server.media().open_video(200);
  EXPECT_EQ(server.inner()->bitrate.inner().video[3].load(), uint64_t(1) << 8);
  server.media().close_video(200);
  EXPECT_EQ(server.inner()->bitrate.inner().video[3].load(), 0u);
}

// The control stream's send half with its delivery held until the test lets it go.
class HeldDelivery : public transport::SendHalf {
 public:
  explicit HeldDelivery(std::unique_ptr<transport::SendHalf> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> write_all(std::string_view bytes) override { co_await inner_->write_all(bytes); }
  asio::awaitable<void> finish() override { co_await inner_->finish(); }
  void reset() override { inner_->reset(); }
  asio::awaitable<void> delivered() override {
    waiting = true;
    co_await release.notified();
  }
  std::atomic<bool> waiting{false};
  sync::Notify release;

 private:
  std::unique_ptr<transport::SendHalf> inner_;
};

// Whether the bye's delivery completes; otherwise the quarter-second deadline ends the wait.
struct HeldBye : ConnectedSessions, ::testing::WithParamInterface<bool> {};

TEST_P(HeldBye, LocalCloseWaitsForTheByesDeliveryOrAQuarterSecond) {
  bool delivered = GetParam();
  auto held = std::make_unique<HeldDelivery>(std::move(client.inner()->control_tx));
  HeldDelivery* hold = held.get();
  client.inner()->control_tx = std::move(held);
  size_t timers = clock.pending();
  std::string reason = "going";
  auto done = asio::co_spawn(runtime::runtime().executor(), client.close(CloseCode::replaced, reason), asio::use_future);
  settle();
  ASSERT_TRUE(hold->waiting.load());
  ASSERT_GT(clock.pending(), timers);
  EXPECT_FALSE(client.is_closed());
  auto bye = run(server.next_control());
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, (kelo::Json{{"t", "bye"}, {"reason", "going"}}));
  if (delivered) hold->release.notify_one();
  else clock.advance(0.25);
  done.get();
  EXPECT_TRUE(client.is_closed());
  EXPECT_EQ(run(server.wait_closed()), (CloseInfo{CloseCode::replaced, "going", true}));
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldBye, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "delivered" : "deadline"); });

// The peer's new address on the same connection becomes the session's path at the next tick.
struct MovingPeer : ConnectedSessions {};

TEST_F(MovingPeer, PathFollowsTheConnection) {
  EXPECT_EQ(server.path(), (path::PathInfo{path::PathKind::lan, std::string("127.0.0.1:1")}));
  path::PathInfo moved{path::PathKind::direct, std::string("203.0.113.9:4433")};
  h->server->set_path(moved);
  ASSERT_TRUE(advance_until(clock, [&] { return server.path() == moved; }, 0.5));
  h->server->set_path(path::PathInfo{path::PathKind::none, std::nullopt});  // unknown: kept
  settle();
  clock.advance(0.2);
  settle();
  EXPECT_EQ(server.path(), moved);
}

TEST(SessionCodes, ByeAndQuicCodes) {
  struct Case {
    const char* bye;
    std::optional<CloseCode> code;
    std::string reason;
  };
  for (const Case& c : {Case{R"({"code":6,"reason":"r"})", CloseCode::replaced, "r"},
                        Case{R"({"code":9})", CloseCode::from_number(9), ""},
                        Case{R"({"code":-1,"reason":5})", std::nullopt, ""},
                        Case{R"({"code":1.5})", std::nullopt, ""},
                        Case{R"({"code":"2"})", std::nullopt, ""}}) {
    CloseInfo info = session::bye_close(kelo::Json::parse(c.bye));
    EXPECT_EQ(info.code, c.code) << c.bye;
    EXPECT_EQ(info.reason, c.reason) << c.bye;
    EXPECT_TRUE(info.remote);
  }
  EXPECT_EQ(session::quic_error_code(CloseCode::from_number(uint64_t(1) << 62)), 0u);
  EXPECT_EQ(session::quic_error_code(CloseCode::from_number((uint64_t(1) << 62) - 1)), (uint64_t(1) << 62) - 1);
  EXPECT_EQ(session::quic_error_code(CloseCode::protocol), 4u);
}

TEST(MediaClockTest, TestClockSegmentsParse) {
  using media::ClockSegment;
  EXPECT_EQ(media::parse_test_clock(" 2 : 1 ,1:0.5"), (std::vector<ClockSegment>{{2, 1}, {1, 0.5}}));
  EXPECT_EQ(media::parse_test_clock("0:1,1:0.1,1:10,x:1,1,2:y,1:0.2"), (std::vector<ClockSegment>{{1, 0.2}}));
  EXPECT_TRUE(media::parse_test_clock("").empty());
}

TEST(MediaClockTest, WarpedClockRepeatsItsCycle) {
  media::MediaClock plain(100.0, {});
  EXPECT_EQ(plain.at(102.5), 2'500'000u);
  EXPECT_EQ(plain.at(99.0), 0u);
  EXPECT_EQ(plain.instant(1'500'000, 100.0), 101.5);
  media::MediaClock warped(100.0, {{2, 1}, {1, 0.5}});
  EXPECT_EQ(warped.at(102.0), 2'000'000u);
  EXPECT_EQ(warped.at(102.5), 2'250'000u);
  EXPECT_EQ(warped.at(103.0), 2'500'000u);
  EXPECT_EQ(warped.at(104.5), 4'000'000u);
  // A deadline 100 ms of media time ahead is looked at again after a tenth of it.
  auto at = warped.instant(warped.at(101.0) + 100'000, 101.0);
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, 101.01, 1e-9);
}

}  // namespace
}  // namespace kk_link::test
