#include <gtest/gtest.h>

#include <deque>

#include "link/media/client/ClientMedia.h"
#include "link/media/server/ServerMedia.h"

using namespace kk_link_media;

namespace {

// A path that drops datagrams by a fixed pattern and delivers the rest after a delay.
struct LossyPath {
  LossyPath(Micros d, uint64_t every) : delay(d), dropEvery(every) {}
  Micros delay;
  uint64_t dropEvery;
  uint64_t count = 0;
  std::deque<std::pair<Micros, Bytes>> flight;
  void send(Micros now, Bytes d) {
    if (dropEvery && ++count % dropEvery == 0) return;
    flight.emplace_back(now + delay, std::move(d));
  }
  std::optional<Micros> next() const {
    if (flight.empty()) return std::nullopt;
    return flight.front().first;
  }
};

struct Outcome {
  uint64_t framesSent = 0, framesIntact = 0, framesBroken = 0, audio = 0, audioRecovered = 0, inputsAcked = 0;
  stats::MediaStats rx, tx;
};

Outcome run(uint64_t dropDown, uint64_t dropUp, Micros seconds) {
  server::ServerMedia sender(server::ServerConfig::defaults());
  client::ClientMedia receiver;
  LossyPath down(15'000, dropDown), up(15'000, dropUp);
  sender.open_video(0);
  sender.open_audio(0);
  receiver.open_video(0);
  Outcome o;
  Micros nextFrame = 0, nextAudio = 0, nextInput = 0, now = 0;
  bool key = true;
  const Micros end = seconds * 1'000'000;
  while (now <= end) {
    while (!down.flight.empty() && down.flight.front().first <= now) {
      receiver.handle_datagram(now, down.flight.front().second);
      down.flight.pop_front();
    }
    while (!up.flight.empty() && up.flight.front().first <= now) {
      sender.handle_datagram(now, up.flight.front().second);
      up.flight.pop_front();
    }
    if (now % 100'000 == 0) {
      sender.set_rtt(now, 30'000);
      receiver.set_rtt(now, 30'000);
    }
    while (auto e = sender.poll_event())
      if (std::holds_alternative<server::KeyframeNeeded>(*e) || std::holds_alternative<server::RecoveryNeeded>(*e))
        key = true;
    if (now >= nextFrame) {
      wire::FrameMeta meta;
      meta.kind = key ? wire::FrameKind::key : wire::FrameKind::delta;
      uint32_t number = sender.video(0)->nextFrame;
      Bytes au(key ? 20'000 : 6'000);
      for (size_t i = 0; i < au.size(); ++i) au[i] = uint8_t(number + i * 3);
      if (sender.send_frame(now, 0, meta, au).index() == 0) o.framesSent += 1;
      key = false;
      nextFrame += 33'333;
    }
    if (now >= nextAudio) {
      sender.send_audio(now, 0, now, Bytes(80, uint8_t(now / 20'000)));
      nextAudio += 20'000;
    }
    if (now >= nextInput) {
      receiver.send_input(now, wire::InputKind::discrete, Bytes{'{', '}'});
      nextInput += 100'000;
    }
    sender.handle_timeout(now);
    while (auto d = sender.poll_transmit(now)) down.send(now, std::move(*d));
    receiver.handle_timeout(now);
    while (auto d = receiver.poll_transmit(now)) up.send(now, std::move(*d));
    while (auto e = receiver.poll_event()) {
      if (auto* f = std::get_if<client::VideoFrame>(&*e)) {
        bool intact = true;
        for (size_t i = 0; i < f->au.size(); ++i) intact &= f->au[i] == uint8_t(f->frame + i * 3);
        (intact ? o.framesIntact : o.framesBroken) += 1;
        receiver.frame_decoded(now, 0, f->frame, intact);
      } else if (auto* a = std::get_if<client::AudioPacket>(&*e)) {
        o.audio += 1;
        o.audioRecovered += a->recovered;
      } else if (std::holds_alternative<client::InputAcked>(*e)) {
        o.inputsAcked += 1;
      }
    }
    Micros next = std::min({nextFrame, nextAudio, nextInput, (now / 100'000 + 1) * 100'000});
    for (auto t : {sender.poll_timeout(now), receiver.poll_timeout(now), down.next(), up.next()})
      if (t) next = std::min(next, *t);
    now = std::max(next, now + 1);
  }
  o.rx = receiver.stats(now);
  o.tx = sender.stats(now);
  return o;
}

}  // namespace

TEST(MediaEndToEndTest, CleanPathDeliversEverything) {
  Outcome o = run(0, 0, 3);
  EXPECT_EQ(o.framesBroken, 0u);
  EXPECT_GE(o.framesIntact + 2, o.framesSent);
  EXPECT_EQ(o.rx.lostFrames, 0u);
  EXPECT_EQ(o.rx.mediaMissing, 0u);
  EXPECT_GE(o.inputsAcked, 29u);
  EXPECT_GT(*o.tx.targetBps, 3'500'000u) << "a clean path lets the target grow";
}

TEST(MediaEndToEndTest, LossyPathIsRepairedByParityAndRetransmission) {
  Outcome o = run(11, 7, 4);
  EXPECT_EQ(o.framesBroken, 0u);
  EXPECT_GT(o.rx.fecRecovered, 0u);
  EXPECT_GT(o.rx.mediaMissing, 0u);
  EXPECT_GE(o.framesIntact + o.rx.lostFrames + o.rx.skippedFrames + 3, o.framesSent);
  EXPECT_GE(double(o.framesIntact), 0.9 * double(o.framesSent));
  EXPECT_GT(o.audioRecovered, 0u) << "audio redundancy fills single losses";
  EXPECT_GE(o.inputsAcked, 35u) << "input resends get through a lossy return path";
  EXPECT_NEAR(*o.rx.lossPct, 100.0 / 11, 3);
}
