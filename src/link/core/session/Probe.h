#pragma once

// The speed probe of a session ("link.probe"): how long and on which stream it runs, and the
// filler frames that measure what the path carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/text/Json.h"
#include "link/core/endpoint/Path.h"

namespace kk_link::session {
struct Inner;
class Session;
}

namespace kk_link::probe {

// Bits per second as Mbps to the hundredth, half away from zero.
double mbps_hundredth(double bps);
// The duration a "link.probe" asks for: 1 000 … 20 000 ms, 8 000 when not a count.
uint64_t requested_ms(const kelo::Json& request);
// The stream it names, when 1 … 255.
std::optional<uint8_t> requested_stream(const kelo::Json& request);
// The filler frame size for a rate and a frame rate: an eighth of a second's worth per frame,
// within 1 000 … 1 048 576 bytes.
size_t filler_size(double rateBps, double fps);

struct ProbeServerReport {
  double targetMbps = 0, maxTargetMbps = 0, encoderMbps = 0, fpsCap = 0;
  std::optional<double> sentMbps;
  uint64_t frames = 0, bytes = 0, rateCuts = 0, rateLossCuts = 0, retransmits = 0;
  std::optional<double> jitterMs;
  std::string reason;
  static ProbeServerReport from_message(const kelo::Json& done);
};

struct ProbeReport {
  enum class Transport { quic, rtc };
  Transport transport = Transport::quic;
  path::PathKind path = path::PathKind::none;
  path::Iface iface = path::Iface::other;
  uint64_t durationMs = 0;
  std::optional<double> rttIdleMs, rttP50Ms, rttP90Ms;
  uint64_t frames = 0;
  std::optional<double> receivedMbps, peakMbps, finalMbps, finalFps, lossPct;
  uint64_t fecRecovered = 0, nackRecovered = 0, lostFrames = 0, skippedFrames = 0, freezes = 0, freezeMs = 0;
  std::optional<ProbeServerReport> server;
  kelo::Json to_json() const;
};

// Client half: asks the server to fill a spare video stream for `ms` and measures it.
asio::awaitable<ProbeReport> run(session::Session session, uint64_t ms);

// Server half, called by the control reader.
void serve(const std::shared_ptr<session::Inner>& inner, const kelo::Json& request);
void stop(session::Inner& inner);
// Client half: hands a probe reply to the waiting run (dropped when none waits).
void deliver(session::Inner& inner, const kelo::Json& message);

}  // namespace kk_link::probe
