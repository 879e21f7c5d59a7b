#include "link/facade/impl/Convert.h"

#include <nlohmann/json.hpp>

#include "base/text/Json.h"
#include "link/core/Log.h"

namespace kk_link_ffi::impl {

namespace core = kk_link;
namespace media = kk_link_media;

namespace {

Bytes bytes(const media::Bytes& b) { return Bytes(b.begin(), b.end()); }

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string json_text(const kelo::Json& value) { return value.dump(-1, ' ', false, kelo::Json::error_handler_t::replace); }

std::optional<std::string> parse_json(std::string_view text, kelo::Json& value) {
  try {
    value = kelo::Json::parse(text);
    return std::nullopt;
  } catch (const kelo::Json::parse_error& e) {
    // nlohmann's own tag ("[json.exception.parse_error.101] ") says nothing to a reader.
    std::string what = e.what();
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what = what.substr(close + 2);
    return what;
  }
}

core::session::Hello to_core(const Hello& h) {
  return {h.credential, {h.device.id, h.device.name}, {h.app.name, h.app.version}, h.features};
}

Hello from_core(const core::session::Hello& h) {
  return {h.credential, {h.device.id, h.device.name}, {h.app.name, h.app.version}, h.features};
}

Welcome from_core(const core::session::Welcome& w) {
  return {{w.server.id, w.server.name, w.server.platform}, json_text(w.principal), w.features, w.maxDatagram};
}

AuthRequest from_core(const core::server::AuthRequest& r) {
  return {from_core(r.hello), r.clientKey, r.sourceAddr, r.sourceRelay, from_core(r.path)};
}

Binding from_core(const core::binding::Binding& b) { return {b.id, b.key, b.sig}; }
core::binding::Binding to_core(const Binding& b) { return {b.id, b.key, b.sig}; }

CloseInfo from_core(const core::session::CloseInfo& c) {
  CloseInfo out;
  if (c.code) out.code = c.code->number();
  out.reason = c.reason;
  out.remote = c.remote;
  out.description = c.describe();
  return out;
}

CloseInfo internal_close() { return {std::nullopt, "internal", false, "internal"}; }

PathKind from_core(core::path::PathKind k) { return PathKind(uint8_t(k)); }
Iface from_core(core::path::Iface i) { return Iface(uint8_t(i)); }
core::path::Iface to_core(Iface i) { return core::path::Iface(uint8_t(i)); }
PathInfo from_core(const core::path::PathInfo& p) { return {from_core(p.kind), p.remote}; }
core::log::LogLevel to_core(LogLevel l) { return core::log::LogLevel(int(l)); }

media::wire::FrameMeta to_core(const FrameMeta& m) {
  media::wire::FrameMeta out;
  out.codec = m.codec == Codec::hevc ? media::wire::Codec::hevc : media::wire::Codec::h264;
  out.kind = media::wire::FrameKind(uint8_t(m.kind));
  out.width = m.width;
  out.height = m.height;
  out.captureUs = m.captureUs;
  out.recoveryBase = m.recoveryBase;
  out.auLen = m.auLen;
  return out;
}

FrameMeta from_core(const media::wire::FrameMeta& m) {
  return {m.codec == media::wire::Codec::hevc ? Codec::hevc : Codec::h264,
          FrameKind(uint8_t(m.kind)),
          m.width,
          m.height,
          m.captureUs,
          m.recoveryBase,
          m.auLen};
}

ServerMediaEvent from_core(const media::server::ServerMediaEvent& e) {
  return std::visit(
      [](const auto& v) -> ServerMediaEvent {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, media::server::TargetBitrate>) return TargetBitrateEvent{v.targetBps, v.encoderBps};
        else if constexpr (std::is_same_v<V, media::server::FrameDelivered>) return FrameDeliveredEvent{v.stream, v.frame};
        else if constexpr (std::is_same_v<V, media::server::RecoveryNeeded>) return RecoveryNeededEvent{v.stream, v.lastDelivered};
        else if constexpr (std::is_same_v<V, media::server::KeyframeNeeded>) return KeyframeNeededEvent{v.stream};
        else return InputReceivedEvent{{v.event.seq, InputKind(uint8_t(v.event.kind)), bytes(v.event.json)}};
      },
      e);
}

ClientMediaEvent from_core(const media::client::ClientMediaEvent& e) {
  return std::visit(
      [](const auto& v) -> ClientMediaEvent {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, media::client::VideoFrame>) {
          return FrameEvent{{v.stream, v.frame, from_core(v.meta), bytes(v.au), v.firstArrivalUs.value_or(v.deliveredAtUs),
                             v.deliveredAtUs}};
        } else if constexpr (std::is_same_v<V, media::client::AudioPacket>) {
          return AudioEvent{{v.stream, v.aseq, v.timeUs, bytes(v.data), v.recovered, v.gapBefore}};
        } else if constexpr (std::is_same_v<V, media::client::CursorUpdate>) {
          return CursorEvent{v.stream, v.cseq, bytes(v.json)};
        } else if constexpr (std::is_same_v<V, media::client::InputAcked>) {
          return InputAckedEvent{v.through};
        } else {
          return InputFailedEvent{v.seq};
        }
      },
      e);
}

SendGate from_core(const media::server::SendGate& g) {
  return {g.open, g.overQueue, g.overSpace, g.ownQueued, g.transportQueued, g.transportSpace,
          g.budget, g.limit, g.estimate, g.targetBps, g.pacingBps, g.opensIn};
}

TxTrace from_core(const media::server::TxTrace& t) {
  return {t.stream,    t.frame,   t.kind,      t.auBytes,     t.wireBytes, t.datagrams,   t.parity,
          t.enqueuedUs, t.queuedAhead, t.firstOutUs, t.lastOutUs, t.retransmits, t.deliveredUs, t.lost,
          t.targetBps, t.pacingBps, t.fecRatio,   t.queueDelayUs, t.rttUs};
}

RxTrace from_core(const media::stats::RxTrace& t) {
  return {t.stream,         t.frame,         t.fate == media::stats::RxFate::delivered ? RxFate::delivered
                                             : t.fate == media::stats::RxFate::skipped ? RxFate::skipped
                                                                                       : RxFate::lost,
          t.kind,           t.auBytes,       t.captureUs,
          t.firstArrivalUs, t.lastArrivalUs, t.completedUs,
          t.decidedUs,      t.shards,        t.fec,
          t.retx,           t.nackItems};
}

MediaStats from_core(const core::stats::MediaStats& m) {
  return {m.lossPct,   m.fecRecovered,   m.nackRecovered, m.nackSent,   m.lostFrames, m.skippedFrames,
          m.freezeCount, m.freezeMs,     m.rateTargetMbps, m.rateSentMbps, m.fps,      m.inputP50Ms,
          m.inputP90Ms, m.inputN,        m.audioLossPct,  m.audioRed};
}

core::stats::MediaStats to_core(const MediaStats& m) {
  core::stats::MediaStats out;
  out.lossPct = m.lossPct;
  out.fecRecovered = m.fecRecovered;
  out.nackRecovered = m.nackRecovered;
  out.nackSent = m.nackSent;
  out.lostFrames = m.lostFrames;
  out.skippedFrames = m.skippedFrames;
  out.freezeCount = m.freezeCount;
  out.freezeMs = m.freezeMs;
  out.rateTargetMbps = m.rateTargetMbps;
  out.rateSentMbps = m.rateSentMbps;
  out.fps = m.fps;
  out.inputP50Ms = m.inputP50Ms;
  out.inputP90Ms = m.inputP90Ms;
  out.inputN = m.inputN;
  out.audioLossPct = m.audioLossPct;
  out.audioRed = m.audioRed;
  return out;
}

LinkStats from_core(const core::stats::StatsSnapshot& s) {
  LinkStats out;
  out.path = from_core(s.path);
  out.iface = from_core(s.iface);
  out.remote = s.remote;
  out.rttMinMs = s.rttMinMs;
  out.rttP50Ms = s.rttP50Ms;
  out.rttP90Ms = s.rttP90Ms;
  out.bytesSent = s.bytesSent;
  out.bytesReceived = s.bytesReceived;
  out.packetsLost = s.packetsLost;
  out.datagramsSent = s.datagramsSent;
  out.datagramsReceived = s.datagramsReceived;
  out.datagramDrops = s.datagramDrops;
  out.media = from_core(s.media);
  out.line = s.line();
  return out;
}

ProbeReport from_core(const core::probe::ProbeReport& r) {
  ProbeReport out;
  out.transport = r.transport == core::probe::ProbeReport::Transport::rtc ? Transport::rtc : Transport::quic;
  out.path = from_core(r.path);
  out.iface = from_core(r.iface);
  out.durationMs = r.durationMs;
  out.rttIdleMs = r.rttIdleMs;
  out.rttP50Ms = r.rttP50Ms;
  out.rttP90Ms = r.rttP90Ms;
  out.frames = r.frames;
  out.receivedMbps = r.receivedMbps;
  out.peakMbps = r.peakMbps;
  out.finalMbps = r.finalMbps;
  out.finalFps = r.finalFps;
  out.lossPct = r.lossPct;
  out.fecRecovered = r.fecRecovered;
  out.nackRecovered = r.nackRecovered;
  out.lostFrames = r.lostFrames;
  out.skippedFrames = r.skippedFrames;
  out.freezes = r.freezes;
  out.freezeMs = r.freezeMs;
  nlohmann::ordered_json server = nullptr;
  if (r.server) {
    const auto& s = *r.server;
    out.server = ProbeServerReport{s.targetMbps, s.maxTargetMbps, s.encoderMbps, s.fpsCap, s.sentMbps, s.frames,
                                   s.bytes,      s.rateCuts,      s.rateLossCuts, s.retransmits, s.jitterMs, s.reason};
    server = nlohmann::ordered_json::object();
    server["targetMbps"] = s.targetMbps;
    server["maxTargetMbps"] = s.maxTargetMbps;
    server["encoderMbps"] = s.encoderMbps;
    server["fpsCap"] = s.fpsCap;
    server["sentMbps"] = opt(s.sentMbps);
    server["frames"] = s.frames;
    server["bytes"] = s.bytes;
    server["rateCuts"] = s.rateCuts;
    server["rateLossCuts"] = s.rateLossCuts;
    server["retransmits"] = s.retransmits;
    server["jitterMs"] = opt(s.jitterMs);
    server["reason"] = s.reason;
  }
  // The report's members in their declared order, not sorted: readers compare it as text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["transport"] = transportName(out.transport);
  j["path"] = pathKindName(out.path);
  j["iface"] = ifaceName(out.iface);
  j["durationMs"] = out.durationMs;
  j["rttIdleMs"] = opt(out.rttIdleMs);
  j["rttP50Ms"] = opt(out.rttP50Ms);
  j["rttP90Ms"] = opt(out.rttP90Ms);
  j["frames"] = out.frames;
  j["receivedMbps"] = opt(out.receivedMbps);
  j["peakMbps"] = opt(out.peakMbps);
  j["finalMbps"] = opt(out.finalMbps);
  j["finalFps"] = opt(out.finalFps);
  j["lossPct"] = opt(out.lossPct);
  j["fecRecovered"] = out.fecRecovered;
  j["nackRecovered"] = out.nackRecovered;
  j["lostFrames"] = out.lostFrames;
  j["skippedFrames"] = out.skippedFrames;
  j["freezes"] = out.freezes;
  j["freezeMs"] = out.freezeMs;
  j["server"] = server;
  out.json = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return out;
}

}  // namespace kk_link_ffi::impl

namespace kk_link_ffi::impl {

Headers lower_headers(const Headers& headers) {
  Headers out;
  for (const auto& [name, value] : headers) {
    std::string lowered = name;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    out.emplace(std::move(lowered), value);
  }
  return out;
}

}  // namespace kk_link_ffi::impl
