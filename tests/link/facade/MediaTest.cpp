#include <gtest/gtest.h>

#include "Loopback.h"

namespace kk_link_ffi {
namespace {

struct FacadeMedia : test::Loopback {
  std::shared_ptr<LinkSession> c, s;
  void SetUp() override {
    test::Loopback::SetUp();
    std::tie(c, s) = pair();
  }
  void TearDown() override {
    c->close(0, "");
    test::Loopback::TearDown();
  }
};

template <class F>
std::string errorText(F f) {
  try {
    f();
  } catch (const LinkError& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(FacadeMedia, EachCallOnItsSide) {
  const std::string serverSide = "invalid argument: a server-side media call on a client session";
  const std::string clientSide = "invalid argument: a client-side media call on a server session";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { c->sendFrame(1, {}, "au"); }, serverSide},
      {[&] { c->canSendFrame(1); }, serverSide},
      {[&] { c->sendGate(1); }, serverSide},
      {[&] { c->sendAudio(1, 0, "op"); }, serverSide},
      {[&] { c->sendCursor(1, "{}"); }, serverSide},
      {[&] { c->takeTxTraces(); }, serverSide},
      {[&] { s->sendInput(InputKind::discrete, "{}"); }, clientSide},
      {[&] { s->frameDecoded(1, 1, true); }, clientSide},
      {[&] { s->takeRxTraces(); }, clientSide},
      {[&] { s->sendFrame(9, {}, "au"); }, "media: send_frame: UnknownStream"},
      {[&] { s->sendAudio(9, 0, "op"); }, "media: send_audio: UnknownStream"},
      {[&] { c->sendInput(InputKind::discrete, Bytes(65'536, 'j')); }, "media: send_input: TooLarge"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(errorText(call), text);
}

TEST_F(FacadeMedia, FramesAudioCursorAndInputArrive) {
  EXPECT_EQ(s->sendGate(1), std::nullopt);
  EXPECT_FALSE(s->canSendFrame(1));
  s->openVideo(1);
  s->openAudio(2);
  c->openVideo(1);
  c->openAudio(2);
  ASSERT_TRUE(s->sendGate(1));
  EXPECT_TRUE(s->sendGate(1)->transportSpace.has_value());
  FrameMeta meta{Codec::hevc, FrameKind::key, 640, 480, 123456, 0, 999};
  EXPECT_EQ(s->sendFrame(1, meta, Bytes(3000, 'v')), 1u);
  EXPECT_EQ(s->sendFrame(1, {Codec::hevc, FrameKind::delta, 640, 480, 123457, 0, 0}, Bytes(500, 'w')), 2u);
  uint32_t aseq = s->sendAudio(2, 42, "opus");
  EXPECT_EQ(s->sendAudio(2, 43, "opus"), aseq + 1);
  s->sendCursor(1, "{\"x\":1}");
  uint32_t seq = c->sendInput(InputKind::discrete, "{\"k\":\"a\"}");
  EXPECT_EQ(seq, 1u);

  bool frame = false, audio = false, cursor = false, acked = false, input = false;
  while (!(frame && audio && cursor && acked)) {
    auto e = c->nextClientEvent();
    ASSERT_TRUE(e);
    if (auto* f = std::get_if<FrameEvent>(&*e); f && f->frame.frame == 1) {
      frame = true;
      EXPECT_EQ(f->frame.meta.codec, Codec::hevc);
      EXPECT_EQ(f->frame.meta.kind, FrameKind::key);
      EXPECT_EQ(f->frame.meta.captureUs, 123456u);
      EXPECT_EQ(f->frame.meta.auLen, 3000u);  // the real length, not the one given
      EXPECT_EQ(f->frame.au, Bytes(3000, 'v'));
      c->frameDecoded(1, 1, true);
    }
    if (auto* a = std::get_if<AudioEvent>(&*e)) audio = a->packet.data == "opus";
    if (auto* k = std::get_if<CursorEvent>(&*e)) cursor = k->json == "{\"x\":1}";
    if (auto* i = std::get_if<InputAckedEvent>(&*e)) acked = i->through >= seq;
  }
  while (!input) {
    auto e = s->nextServerEvent();
    ASSERT_TRUE(e);
    if (auto* i = std::get_if<InputReceivedEvent>(&*e)) {
      input = true;
      EXPECT_EQ(i->event.seq, seq);
      EXPECT_EQ(i->event.kind, InputKind::discrete);
      EXPECT_EQ(i->event.json, "{\"k\":\"a\"}");
    }
  }
  EXPECT_FALSE(c->takeRxTraces().empty());
  EXPECT_TRUE(c->takeRxTraces().empty());
  s->closeVideo(7);  // never opened: nothing happens
}

TEST_F(FacadeMedia, BitrateClockAndStatistics) {
  s->setTargetBitrate(0);
  EXPECT_GE(s->targetBitrate(), 1u);
  // Never below the media engine's own target.
  s->setTargetBitrate(1'000);
  EXPECT_GT(s->targetBitrate(), 1'000u);
  s->setTargetBitrate(900'000'000);
  EXPECT_EQ(s->targetBitrate(), 900'000'000u);
  uint64_t t0 = s->mediaNowUs();
  EXPECT_GE(s->mediaNowUs(), t0);
  EXPECT_EQ(s->peerStats(), std::nullopt);
  LinkStats fresh = c->stats();
  EXPECT_EQ(fresh.path, PathKind::lan);
  EXPECT_FALSE(fresh.line.empty());
  MediaStats own;
  own.fps = 42.5;
  s->setMediaStats(own);
  LinkStats st = s->stats();
  EXPECT_EQ(st.media.fps, 42.5);
}

TEST_F(FacadeMedia, SpeedTestFromTheClient) {
  EXPECT_EQ(errorText([&] { s->probe(1000); }), "invalid argument: the speed test runs from the client");
  ProbeReport r = c->probe(1000);
  EXPECT_EQ(r.transport, Transport::quic);
  EXPECT_EQ(r.path, PathKind::lan);
  EXPECT_EQ(r.json.rfind("{\"transport\":\"quic\",\"path\":\"lan\",\"iface\":\"other\",\"durationMs\":", 0), 0u) << r.json;
  EXPECT_NE(r.json.find(",\"server\":"), std::string::npos);
  EXPECT_TRUE(r.server.has_value());
  EXPECT_GT(r.frames, 0u);
}

}  // namespace
}  // namespace kk_link_ffi
