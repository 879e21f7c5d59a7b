#include <gtest/gtest.h>

#include "../SessionHarness.h"
#include "base/async/Clock.h"

namespace kk_link::test {
namespace {

using kk_link_media::client::ClientMediaEvent;

struct MediaOverSession : ConnectedSessions {
  bool advance_until(const std::function<bool()>& pred) { return test::advance_until(clock, pred, 3.0); }
};

TEST_F(MediaOverSession, FrameAudioAndCursorReachTheClient) {
  server.media().open_video(1);
  client.media().open_video(1);
  server.media().open_audio(2);
  client.media().open_audio(2);
  kk_link_media::wire::FrameMeta meta;
  meta.kind = kk_link_media::wire::FrameKind::key;
  meta.width = 64;
  meta.height = 48;
  uint32_t n = server.media().send_frame(1, meta, std::string(3000, 'v'));
  (void)n;
  server.media().send_audio(2, 1000, std::string(80, 'a'));
  server.media().send_cursor(3, R"({"x":1})");
  std::vector<ClientMediaEvent> events;
  bool gotFrame = false, gotAudio = false, gotCursor = false;
  ASSERT_TRUE(advance_until([&] {
    while (client.inner()->driver->client_events().size() > 0) {
      auto e = run(client.next_client_event());
      if (!e) break;
      gotFrame |= std::holds_alternative<kk_link_media::client::VideoFrame>(*e);
      gotAudio |= std::holds_alternative<kk_link_media::client::AudioPacket>(*e);
      gotCursor |= std::holds_alternative<kk_link_media::client::CursorUpdate>(*e);
    }
    return gotFrame && gotAudio && gotCursor;
  })) << gotFrame << gotAudio << gotCursor;
  EXPECT_GT(server.inner()->mux.counters().sent.load(), 0u);
  EXPECT_GT(client.inner()->mux.counters().received.load(), 0u);
}

TEST_F(MediaOverSession, InputFromTheClientArrivesAtTheServer) {
  uint32_t seq = client.media().send_input(0, R"({"k":"a"})");
  bool got = false;
  ASSERT_TRUE(advance_until([&] {
    while (server.inner()->driver->server_events().size() > 0) {
      auto e = run(server.next_server_event());
      if (e && std::holds_alternative<kk_link_media::server::InputReceived>(*e)) got = true;
    }
    return got;
  }));
  (void)seq;
}

TEST_F(MediaOverSession, DatagramsBeyondTheSendRoomCountAsDropsAndAreStillHandedOn) {
  h->server->room = 0;
  server.media().send_cursor(3, R"({"x":1})");
  auto& sent = server.inner()->mux.counters();
  ASSERT_TRUE(advance_until([&] { return sent.sent.load() > 0; }));
  EXPECT_EQ(sent.drops.load(), sent.sent.load());
}

TEST_F(MediaOverSession, StatisticsAppearOnceMediaIsInUse) {
  EXPECT_FALSE(server.media().raw_stats());
  EXPECT_TRUE(server.media().raw_stats_now());
  EXPECT_TRUE(server.media().raw_stats());
}

TEST_F(MediaOverSession, QueuedEventsOutliveTheEnd) {
  auto& q = client.inner()->driver->client_events();
  for (int i = 0; i < 3; ++i) q.push(kk_link_media::client::CursorUpdate{});
  client.inner()->close_now(session::CloseCode::normal, "end");
  run(client.wait_closed());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(client.next_client_event()));
  EXPECT_FALSE(run(client.next_client_event()));
}

TEST_F(MediaOverSession, MediaClockFollowsTheInjectedClock) {
  uint64_t t0 = server.media_now_us();
  clock.advance(2.5);
  EXPECT_EQ(server.media_now_us() - t0, 2'500'000u);
}

}  // namespace
}  // namespace kk_link::test
