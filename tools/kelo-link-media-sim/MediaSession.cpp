#include "MediaSession.h"

#include <algorithm>

namespace kelo::mediasim {

using namespace kk_link_media;

namespace {

// Access-unit bytes follow from the frame number, so the receiver can check what it got.
uint8_t au_byte(uint32_t frame, size_t i) { return uint8_t((frame * 131u) ^ (i * 7u) ^ (i >> 8)); }

Bytes synthetic_au(uint32_t frame, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = au_byte(frame, i);
  return b;
}

}  // namespace

SessionResult run_session(const SessionSettings& cfg) {
  SessionResult res;
  SimChannel down(cfg.down, cfg.seed * 2 + 1), up(cfg.up, cfg.seed * 2 + 2);
  server::ServerMedia sender(server::ServerConfig::defaults());
  client::ClientMedia receiver;
  sender.open_video(0);
  sender.open_audio(0);
  receiver.open_video(0);
  receiver.open_audio(0);
  sender.set_network(0, cfg.networkKind);

  const Micros frameInterval = Micros(1e6 / cfg.fps);
  Micros nextFrame = 0, nextAudio = 0, nextCursor = 0, nextInput = 50'000, nextRtt = 0, nextSample = 0;
  uint64_t encoderBps = sender.target_cell()->bps() * 85 / 100;
  bool wantKey = true, wantRecovery = false;
  uint32_t recoveryBase = 0, lastDeliveredApp = 0;
  uint64_t audioTime = 0, cursorN = 0;
  std::mt19937_64 rng(cfg.seed);
  Micros now = 0;

  auto base_rtt = [&] { return cfg.down.delayUs + cfg.up.delayUs; };
  auto count_traces = [&](const std::vector<stats::RxTrace>& traces) {
    for (auto& t : traces) {
      if (t.fate != stats::RxFate::delivered) continue;
      res.framesRepairedByFec += t.fec > 0;
      res.framesRepairedByNack += t.retx > 0;
    }
  };
  while (now <= cfg.durationUs) {
    Bytes d;
    while (down.receive(now, d)) receiver.handle_datagram(now, d);
    while (up.receive(now, d)) sender.handle_datagram(now, d);

    if (now >= nextRtt) {
      Micros rtt = base_rtt() + down.queue_delay(now) + up.queue_delay(now);
      sender.set_rtt(now, rtt);
      sender.set_rtt_floor(now, rtt);
      receiver.set_rtt(now, rtt);
      nextRtt = now + 20'000;
    }
    while (auto e = sender.poll_event()) {
      if (auto* t = std::get_if<server::TargetBitrate>(&*e)) encoderBps = t->encoderBps;
      else if (std::get_if<server::KeyframeNeeded>(&*e)) wantKey = true, res.keyframeRequests += 1;
      else if (auto* r = std::get_if<server::RecoveryNeeded>(&*e)) {
        wantRecovery = true;
        recoveryBase = r->lastDelivered.value_or(0);
        res.recoveryRequests += 1;
      } else if (std::get_if<server::InputReceived>(&*e)) res.inputsReceived += 1;
    }
    if (now >= nextFrame) {
      if (sender.can_send_frame(now, 0, 0, std::nullopt)) {
        wire::FrameMeta meta;
        meta.width = 1280;
        meta.height = 720;
        meta.captureUs = now;
        double fpsCap = sender.frame_rate_cap(0).value_or(cfg.fps);
        size_t len = size_t(double(encoderBps) / 8 / std::max(fpsCap, 1.0));
        if (wantKey) {
          meta.kind = wire::FrameKind::key;
          len *= 4;
        } else if (wantRecovery && recoveryBase != 0) {
          meta.kind = wire::FrameKind::recovery;
          meta.recoveryBase = recoveryBase;
          len *= 2;
        }
        len = std::max<size_t>(len, 200);
        uint32_t number = sender.video(0) ? sender.video(0)->nextFrame : 0;
        auto r = sender.send_frame(now, 0, meta, synthetic_au(number, len));
        if (r.index() == 0) {
          res.framesSent += 1;
          if (meta.kind == wire::FrameKind::key) res.keyFrames += 1, wantKey = false;
          if (meta.kind == wire::FrameKind::recovery) res.recoveryFrames += 1, wantRecovery = false;
        }
      }
      nextFrame += frameInterval;
    }
    if (now >= nextAudio) {
      Bytes pkt(cfg.audioBytes);
      for (auto& b : pkt) b = uint8_t(rng());
      if (sender.send_audio(now, 0, audioTime, pkt).index() == 0) res.audioSent += 1;
      audioTime += cfg.audioIntervalUs;
      nextAudio += cfg.audioIntervalUs;
    }
    if (now >= nextCursor) {
      std::string json = "{\"x\":" + std::to_string(cursorN % 1920) + ",\"y\":" + std::to_string(cursorN % 1080) + "}";
      sender.send_cursor(0, Bytes(json.begin(), json.end()));
      cursorN += 7;
      nextCursor += cfg.cursorIntervalUs;
    }
    if (now >= nextInput) {
      std::string json = "{\"type\":\"click\",\"n\":" + std::to_string(res.inputsSent) + "}";
      if (receiver.send_input(now, wire::InputKind::discrete, Bytes(json.begin(), json.end())).index() == 0)
        res.inputsSent += 1;
      nextInput += cfg.inputIntervalUs;
    }

    sender.handle_timeout(now);
    while (auto out = sender.poll_transmit(now)) {
      res.datagramsDown += 1;
      res.bytesDown += out->size();
      down.send(now, std::move(*out));
    }
    receiver.handle_timeout(now);
    while (auto out = receiver.poll_transmit(now)) {
      res.datagramsUp += 1;
      up.send(now, std::move(*out));
    }
    while (auto e = receiver.poll_event()) {
      if (auto* f = std::get_if<client::VideoFrame>(&*e)) {
        bool intact = f->au.size() == f->meta.auLen;
        for (size_t i = 0; intact && i < f->au.size(); i += 97) intact = f->au[i] == au_byte(f->frame, i);
        res.framesDelivered += 1;
        if (!intact) res.framesCorrupt += 1;
        lastDeliveredApp = f->frame;
        receiver.frame_decoded(now, f->stream, f->frame, intact);
      } else if (auto* a = std::get_if<client::AudioPacket>(&*e)) {
        res.audioDelivered += 1;
        res.audioRecovered += a->recovered;
      } else if (std::get_if<client::CursorUpdate>(&*e)) {
        res.cursorEvents += 1;
      } else if (std::get_if<client::InputAcked>(&*e)) {
        res.inputsAcked += 1;
      } else if (std::get_if<client::InputFailed>(&*e)) {
        res.inputsFailed += 1;
      }
    }
    if (now >= nextSample) {
      res.targetPath.emplace_back(double(now) / 1e6, sender.target_cell()->bps());
      count_traces(receiver.take_rx_traces());
      nextSample += 1'000'000;
    }

    Micros next = std::min({nextFrame, nextAudio, nextCursor, nextInput, nextRtt, nextSample});
    for (auto t : {sender.poll_timeout(now), receiver.poll_timeout(now), down.next_arrival(), up.next_arrival()})
      if (t) next = std::min(next, *t);
    now = std::max(next, now + 1);
  }
  (void)lastDeliveredApp;
  count_traces(receiver.take_rx_traces());
  res.receiver = receiver.stats(now);
  res.sender = sender.stats(now);
  return res;
}

Json SessionResult::to_json() const {
  Json j;
  j["frames"] = {{"sent", framesSent},
                 {"key", keyFrames},
                 {"recovery", recoveryFrames},
                 {"delivered", framesDelivered},
                 {"corrupt", framesCorrupt},
                 {"repairedByFec", framesRepairedByFec},
                 {"repairedByNack", framesRepairedByNack},
                 {"lost", receiver.lostFrames},
                 {"skipped", receiver.skippedFrames}};
  j["fec"] = {{"recoveredShards", receiver.fecRecovered}};
  j["nack"] = {{"sent", receiver.nackSent}, {"recovered", receiver.nackRecovered}, {"retransmits", sender.retransmits}};
  j["audio"] = {{"sent", audioSent}, {"delivered", audioDelivered}, {"recovered", audioRecovered}};
  j["cursor"] = {{"events", cursorEvents}};
  j["input"] = {{"sent", inputsSent}, {"acked", inputsAcked}, {"failed", inputsFailed}, {"received", inputsReceived}};
  if (receiver.inputP50Ms) j["input"]["rttP50Ms"] = *receiver.inputP50Ms;
  j["requests"] = {{"keyframe", keyframeRequests}, {"recovery", recoveryRequests}};
  j["datagrams"] = {{"down", datagramsDown}, {"up", datagramsUp}, {"bytesDown", bytesDown}};
  j["freezes"] = {{"count", receiver.freezeCount}, {"ms", receiver.freezeMs}};
  j["rate"] = {{"cuts", sender.rateCuts}, {"lossCuts", sender.rateLossCuts}, {"finalTargetBps", sender.targetBps.value_or(0)}};
  Json path = Json::array();
  for (auto& [t, bps] : targetPath) path.push_back({{"t", t}, {"bps", bps}});
  j["targetPath"] = path;
  return j;
}

}  // namespace kelo::mediasim
