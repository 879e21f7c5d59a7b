#include "link/core/Probe.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "base/Encoding.h"
#include "link/core/ClockWait.h"
#include "link/core/Log.h"
#include "link/core/Runtime.h"
#include "link/core/Session.h"

namespace kk_link::probe {

using namespace asio::experimental::awaitable_operators;
using kk_link_media::server::ServerMedia;

namespace {

constexpr size_t kQueueRoom = 1'048'576;

void spawn(asio::awaitable<void> task) { asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::detached); }

std::optional<uint64_t> count_of(const kelo::Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return std::nullopt;
}

kelo::Json id_of(const kelo::Json& m) {
  auto it = m.find("id");
  return it == m.end() ? kelo::Json(nullptr) : *it;
}

asio::awaitable<void> write_ignoring(std::shared_ptr<session::Inner> inner, kelo::Json message) {
  try {
    co_await inner->write_control(message);
  } catch (const std::exception&) {
  }
}

double opt_num(std::optional<double> v) { return v.value_or(0); }

// Messages are built outside coroutines: GCC 12 miscompiles braced JSON lists inside them.
kelo::Json started_message(const kelo::Json& id, uint8_t stream, uint64_t ms) {
  return kelo::Json{{"t", "link.probe.started"}, {"id", id}, {"stream", stream}, {"ms", ms}};
}

struct DoneFigures {
  double elapsed;
  std::string reason;
  uint64_t frames, bytes;
  double target, maxTarget, encoder, fpsCap;
  kk_link_media::stats::MediaStats interval;
  std::optional<kk_link_media::stats::MediaStats> endStats;
};

kelo::Json done_message(const kelo::Json& id, uint8_t stream, const DoneFigures& f) {
  const auto& interval = f.interval;
  const auto& endStats = f.endStats;
  return kelo::Json{{"t", "link.probe.done"},
                  {"id", id},
                  {"stream", stream},
                  {"ms", uint64_t(f.elapsed * 1000)},
                  {"reason", f.reason},
                  {"frames", f.frames},
                  {"bytes", f.bytes},
                  {"targetMbps", mbps_hundredth(f.target)},
                  {"maxTargetMbps", mbps_hundredth(std::max(f.maxTarget, f.target))},
                  {"encoderMbps", mbps_hundredth(f.encoder)},
                  {"fpsCap", f.fpsCap},
                  {"sentMbps", interval.sentBps ? kelo::Json(mbps_hundredth(double(*interval.sentBps))) : kelo::Json(nullptr)},
                  {"rateCuts", interval.rateCuts},
                  {"rateLossCuts", interval.rateLossCuts},
                  {"retransmits", interval.retransmits},
                  {"jitterMs", endStats && endStats->jitterMs ? kelo::Json(*endStats->jitterMs) : kelo::Json(nullptr)}};
}

asio::awaitable<void> send_filler(kelo::Json id, uint64_t ms, uint8_t stream, std::shared_ptr<sync::Notify> stopSignal,
                                  std::shared_ptr<session::Inner> inner) {
  kelo::Json started = started_message(id, stream, ms);
  co_await write_ignoring(inner, started);
  log::log(log::LogLevel::info, "link probe for " + kelo::escapeForLog(inner->label()) + ": " + std::to_string(ms) +
                                    " ms on stream " + std::to_string(stream));
  media::Driver& d = *inner->driver;
  auto startStats = d.raw_stats();
  const std::vector<uint8_t> filler(kQueueRoom, 0);
  uint64_t frames = 0, bytes = 0, maxTarget = 0;
  double start = runtime::clock().now();
  double deadline = start + double(ms) / 1000.0;
  double tick = start;
  std::string reason;
  for (;;) {
    auto r = co_await (runtime::sleep_until(deadline) || stopSignal->notified() || inner->ended->wait() ||
                       runtime::sleep_until(tick));
    if (r.index() == 0) { reason = "done"; break; }
    if (r.index() == 1) { reason = "stopped"; break; }
    if (r.index() == 2) { reason = "closed"; break; }
    double now = runtime::clock().now();
    tick += 0.016667;
    if (tick < now) tick = now + 0.016667;  // missed ticks are skipped
    size_t room = inner->conn->datagram_send_room();
    uint64_t queued = room > kQueueRoom ? 0 : kQueueRoom - room;
    uint64_t mediaNow = d.now();
    d.mark_in_use();
    {
      std::lock_guard lock(d.engine_mutex());
      ServerMedia* e = d.engine().server.get();
      if (!e) continue;
      auto gate = e->send_gate(mediaNow, stream, queued, room);
      if (!gate) continue;
      maxTarget = std::max<uint64_t>(maxTarget, gate->targetBps);
      if (!gate->open) continue;
      auto announced = d.last_encoder_bps();
      double rate = announced ? double(*announced) : double(gate->targetBps);
      auto cap = e->frame_rate_cap(stream);
      double fps = cap ? std::max(*cap, 1.0) : 60.0;
      size_t size = filler_size(rate, fps);
      std::lock_guard s(d.serving_mutex());
      kk_link_media::wire::FrameMeta meta;
      meta.codec = kk_link_media::wire::Codec::h264;
      meta.kind = d.serving() && d.serving()->keyNext ? kk_link_media::wire::FrameKind::key : kk_link_media::wire::FrameKind::delta;
      int64_t wall = runtime::clock().wallMillis();
      meta.captureUs = wall > 0 ? uint64_t(wall) * 1000 : 0;
      auto sent = e->send_frame(mediaNow, stream, meta, kk_link_media::ByteView(filler.data(), size));
      if (sent.index() == 0) {
        if (d.serving()) d.serving()->keyNext = false;
        ++frames;
        bytes += size;
      }
    }
    d.wake();
  }
  double elapsed = runtime::clock().now() - start;
  auto endStats = d.raw_stats_now();
  double fpsCap = 0;
  double encoder = 0;
  {
    std::lock_guard lock(d.engine_mutex());
    if (ServerMedia* e = d.engine().server.get()) {
      fpsCap = e->frame_rate_cap(stream).value_or(0);
      if (auto a = d.last_encoder_bps()) encoder = double(*a);
      e->close_video(stream);
    }
    inner->bitrate.set_video_open(stream, false);
    std::lock_guard s(d.serving_mutex());
    d.serving().reset();
  }
  d.wake();
  kk_link_media::stats::MediaStats interval = endStats && startStats ? endStats->since(*startStats)
                                              : endStats.value_or(kk_link_media::stats::MediaStats{});
  double target = endStats && endStats->targetBps ? double(*endStats->targetBps) : 0;
  DoneFigures f{elapsed, reason, frames, bytes, target, double(maxTarget), encoder, fpsCap, interval, endStats};
  kelo::Json done = done_message(id, stream, f);
  co_await write_ignoring(inner, done);
}

}  // namespace

double mbps_hundredth(double bps) {
  if (!std::isfinite(bps)) return 0;
  return std::round(bps / 10'000.0) / 100.0;
}

uint64_t requested_ms(const kelo::Json& request) {
  auto ms = count_of(request, "ms");
  if (!ms) return 8'000;
  return std::clamp<uint64_t>(*ms, 1'000, 20'000);
}

std::optional<uint8_t> requested_stream(const kelo::Json& request) {
  auto s = count_of(request, "stream");
  if (!s || *s < 1 || *s > 255) return std::nullopt;
  return uint8_t(*s);
}

size_t filler_size(double rateBps, double fps) {
  double size = rateBps * 0.125 / fps;
  if (!(size > 0)) size = 0;
  size = std::floor(size);
  return size_t(std::clamp(size, 1'000.0, 1'048'576.0));
}

ProbeServerReport ProbeServerReport::from_message(const kelo::Json& m) {
  ProbeServerReport r;
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = m.find(k);
    if (it == m.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto cnt = [&](const char* k) { return count_of(m, k).value_or(0); };
  r.targetMbps = opt_num(num("targetMbps"));
  r.maxTargetMbps = opt_num(num("maxTargetMbps"));
  r.encoderMbps = opt_num(num("encoderMbps"));
  r.fpsCap = opt_num(num("fpsCap"));
  r.sentMbps = num("sentMbps");
  r.frames = cnt("frames");
  r.bytes = cnt("bytes");
  r.rateCuts = cnt("rateCuts");
  r.rateLossCuts = cnt("rateLossCuts");
  r.retransmits = cnt("retransmits");
  r.jitterMs = num("jitterMs");
  auto reason = m.find("reason");
  if (reason != m.end() && reason->is_string()) r.reason = reason->get<std::string>();
  return r;
}

void serve(const std::shared_ptr<session::Inner>& inner, const kelo::Json& request) {
  kelo::Json id = id_of(request);
  uint64_t ms = requested_ms(request);
  auto stream = requested_stream(request);
  std::string refusal;
  std::shared_ptr<sync::Notify> stopSignal;
  media::Driver& d = *inner->driver;
  if (!stream) {
    refusal = "stream must be 1\u20132" "55";
  } else {
    std::lock_guard lock(d.engine_mutex());
    ServerMedia* e = d.engine().server.get();
    if (!e) {
      refusal = "not a server session";
    } else {
      std::lock_guard s(d.serving_mutex());
      if (d.serving()) refusal = "a speed test is running";
      else if (e->has_video(*stream)) refusal = "that stream is open";
      else {
        e->open_video(*stream);
        inner->bitrate.set_video_open(*stream, true);
        stopSignal = std::make_shared<sync::Notify>();
        d.serving() = media::Serving{stopSignal, *stream, true};
      }
    }
  }
  d.wake();
  if (!refusal.empty()) {
    spawn(write_ignoring(inner, kelo::Json{{"t", "link.probe.error"}, {"id", id}, {"message", refusal}}));
    return;
  }
  spawn(send_filler(id, ms, *stream, stopSignal, inner));
}

void stop(session::Inner& inner) {
  media::Driver& d = *inner.driver;
  std::lock_guard lock(d.engine_mutex());
  std::lock_guard s(d.serving_mutex());
  if (d.serving()) d.serving()->stop->notify_one();
}

void deliver(session::Inner& inner, const kelo::Json& message) {
  std::shared_ptr<session::ProbeMailbox> box;
  {
    std::lock_guard lock(inner.probe_mutex);
    box = inner.probe;
  }
  if (box) box->push(message);
}

}  // namespace kk_link::probe
