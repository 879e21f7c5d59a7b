#include <gtest/gtest.h>

#include <random>

#include "link/media/client/ClientMedia.h"
#include "link/media/server/ServerMedia.h"

using namespace kk_link_media;

namespace {

// Datagrams from a real session, the raw material for damaged ones.
std::vector<Bytes> session_datagrams(bool towardsReceiver) {
  server::ServerMedia s(server::ServerConfig::defaults());
  client::ClientMedia c;
  s.open_video(0);
  s.open_audio(0);
  c.open_video(0);
  std::vector<Bytes> down, up;
  for (Micros now = 0; now < 300'000; now += 1000) {
    if (now % 33'000 == 0) {
      wire::FrameMeta m;
      m.kind = now == 0 ? wire::FrameKind::key : wire::FrameKind::delta;
      s.send_frame(now, 0, m, Bytes(now == 0 ? 9000 : 2500, 5));
      s.send_audio(now, 0, now, Bytes(60, 1));
      s.send_cursor(0, Bytes{'{', '}'});
      c.send_input(now, wire::InputKind::discrete, Bytes{'{', '}'});
    }
    while (auto d = s.poll_transmit(now)) {
      down.push_back(*d);
      if (down.size() % 9 != 0) c.handle_datagram(now + 5000, *d);
    }
    c.handle_timeout(now);
    while (auto d = c.poll_transmit(now)) {
      up.push_back(*d);
      s.handle_datagram(now + 5000, *d);
    }
  }
  return towardsReceiver ? down : up;
}

}  // namespace

TEST(MediaRobustnessTest, DamagedDatagramsNeverBreakEitherSide) {
  std::mt19937_64 rng(42);
  for (bool towardsReceiver : {true, false}) {
    std::vector<Bytes> originals = session_datagrams(towardsReceiver);
    ASSERT_FALSE(originals.empty());
    server::ServerMedia s(server::ServerConfig::defaults());
    client::ClientMedia c;
    s.open_video(0);
    Micros now = 0;
    for (int i = 0; i < 20'000; ++i) {
      Bytes d = originals[rng() % originals.size()];
      switch (rng() % 4) {
        case 0:  // flip a few bytes, the marker kept
          for (int n = 0; n < 3 && d.size() > 1; ++n) d[1 + rng() % (d.size() - 1)] ^= uint8_t(rng() | 1);
          break;
        case 1:  // cut short
          d.resize(rng() % (d.size() + 1));
          break;
        case 2:  // grow
          d.resize(d.size() + rng() % 8, uint8_t(rng()));
          break;
        default:
          break;
      }
      now += rng() % 3000;
      if (towardsReceiver) {
        c.handle_datagram(now, d);
        c.handle_timeout(now);
        while (c.poll_transmit(now)) {
        }
        while (c.poll_event()) {
        }
      } else {
        s.handle_datagram(now, d);
        while (s.poll_transmit(now)) {
        }
        while (s.poll_event()) {
        }
      }
    }
    auto st = c.stats(now);
    EXPECT_LE(st.framesDelivered + st.lostFrames + st.skippedFrames, 100'000u);
  }
}
