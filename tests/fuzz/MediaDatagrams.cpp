// A media sender and receiver fed a script of datagrams and clock steps, as a hostile or broken
// peer could send them, between the real traffic of one video and one audio stream. The script
// is a list of records: a kind byte, a length byte and that many payload bytes.
//   kind % 4 == 0: the payload as a datagram to the sender (the computer's side)
//   kind % 4 == 1: the payload as a datagram to the receiver (the phone's side)
//   kind % 4 == 2: the sender sends a frame of (length * 97) bytes, then both sides exchange
//   kind % 4 == 3: the clock steps (length + 1) ms, timeouts run, both sides exchange
// Promises: a datagram is taken or refused with a wire error, never more; counters never go
// backwards; what the sides hand out stays bounded.
#include "Promise.h"
#include "link/media/MediaStats.h"
#include "link/media/client/ClientMedia.h"
#include "link/media/server/ServerMedia.h"
#include "link/media/wire/FrameMeta.h"

#include <cstdlib>
#include <vector>

using namespace kk_link_media;

namespace {

void notBackwards(const stats::MediaStats& before, const stats::MediaStats& now) {
  check(now.sentBytes >= before.sentBytes && now.mediaReceived >= before.mediaReceived &&
        now.fecRecovered >= before.fecRecovered && now.nackSent >= before.nackSent &&
        now.framesDelivered >= before.framesDelivered && now.lostFrames >= before.lostFrames &&
        now.freezeCount >= before.freezeCount && now.inputN >= before.inputN);
}

struct Pair {
  server::ServerMedia sender{server::ServerConfig{}};
  client::ClientMedia receiver{client::ClientConfig{}};
  Micros now = 1'000'000;
  uint32_t frames = 0;

  Pair() {
    sender.open_video(1);
    sender.open_audio(2);
    receiver.open_video(1);
    receiver.open_audio(2);
  }

  // Everything each side wants to send goes to the other; events are drained. Bounded, so a
  // side that never stops handing out datagrams is a broken promise.
  void exchange() {
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      for (int i = 0; i < 4096; ++i) {
        auto d = sender.poll_transmit(now);
        if (!d) break;
        moved = true;
        receiver.handle_datagram(now, *d);
        check(i < 4095);
      }
      for (int i = 0; i < 4096; ++i) {
        auto d = receiver.poll_transmit(now);
        if (!d) break;
        moved = true;
        sender.handle_datagram(now, *d);
        check(i < 4095);
      }
      for (int i = 0; sender.poll_event(); ++i) check(i < 100'000);
      for (int i = 0; auto e = receiver.poll_event(); ++i) {
        if (auto* f = std::get_if<client::VideoFrame>(&*e)) receiver.frame_decoded(now, f->stream, f->frame, true);
        check(i < 100'000);
      }
      if (!moved) return;
    }
  }

  void timeouts() {
    if (auto t = sender.poll_timeout(now); t && *t <= now) sender.handle_timeout(now);
    if (auto t = receiver.poll_timeout(now); t && *t <= now) receiver.handle_timeout(now);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pair pair;
  stats::MediaStats sent = pair.sender.stats(pair.now);
  for (size_t at = 0; at + 2 <= size;) {
    uint8_t kind = data[at] % 4, length = data[at + 1];
    at += 2;
    ByteView payload(data + at, std::min<size_t>(length, size - at));
    at += payload.size();
    switch (kind) {
      case 0:
        pair.sender.handle_datagram(pair.now, payload);
        break;
      case 1:
        pair.receiver.handle_datagram(pair.now, payload);
        break;
      case 2: {
        std::vector<uint8_t> unit(size_t(length) * 97 + 1, uint8_t(pair.frames));
        wire::FrameMeta meta;
        meta.kind = pair.frames % 30 == 0 ? wire::FrameKind::key : wire::FrameKind::delta;
        meta.width = 64;
        meta.height = 48;
        meta.captureUs = pair.now;
        pair.sender.send_frame(pair.now, 1, meta, unit);
        ++pair.frames;
        pair.exchange();
        break;
      }
      case 3:
        pair.now += Micros(length + 1) * 1000;
        pair.timeouts();
        pair.exchange();
        break;
    }
    stats::MediaStats later = pair.sender.stats(pair.now);
    notBackwards(sent, later);
    sent = later;
  }
  return 0;
}
