#include "link/core/session/Probe.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "base/text/Encoding.h"
#include "link/core/async/ClockWait.h"
#include "link/core/Log.h"
#include "link/core/async/Runtime.h"
#include "link/core/session/Session.h"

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

// Whole milliseconds of an elapsed time in seconds. Taken to the microsecond first: a span that
// ends exactly on its deadline must not lose a millisecond to the representation of the
// seconds.
uint64_t whole_ms(double seconds) { return seconds > 0 ? uint64_t(std::llround(seconds * 1e6)) / 1000 : 0; }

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
                  {"ms", whole_ms(f.elapsed)},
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
  double start = inner->clock->now();
  double deadline = start + double(ms) / 1000.0;
  double tick = start;
  std::string reason;
  for (;;) {
    auto r = co_await (runtime::sleep_until(*inner->clock, deadline) || stopSignal->notified() || inner->ended->wait() ||
                       runtime::sleep_until(*inner->clock, tick));
    if (r.index() == 0) { reason = "done"; break; }
    if (r.index() == 1) { reason = "stopped"; break; }
    if (r.index() == 2) { reason = "closed"; break; }
    double now = inner->clock->now();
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
      int64_t wall = inner->clock->wallMillis();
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
  double elapsed = inner->clock->now() - start;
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
  // A missing record counts as all zero: the interval then runs from the start of the media clock.
  kk_link_media::stats::MediaStats interval =
      endStats.value_or(kk_link_media::stats::MediaStats{}).since(startStats.value_or(kk_link_media::stats::MediaStats{}));
  double target = endStats && endStats->targetBps ? double(*endStats->targetBps) : 0;
  DoneFigures f{elapsed, reason, frames, bytes, target, double(maxTarget), encoder, fpsCap, interval, endStats};
  kelo::Json done = done_message(id, stream, f);
  char line[256];
  std::snprintf(line, sizeof line, " %s after %llu ms: %llu frames, %.1f MB, target %.1f (max %.1f) Mbps, cuts %llu/%llu",
                reason.c_str(), (unsigned long long)whole_ms(elapsed), (unsigned long long)frames, double(bytes) / 1e6,
                done["targetMbps"].get<double>(), done["maxTargetMbps"].get<double>(),
                (unsigned long long)interval.rateCuts, (unsigned long long)interval.rateLossCuts);
  log::log(log::LogLevel::info, "link probe for " + kelo::escapeForLog(inner->label()) + line);
  if (reason != "closed") co_await write_ignoring(inner, done);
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
  r.reason = reason != m.end() && reason->is_string() ? reason->get<std::string>() : "done";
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

namespace kk_link::probe {

namespace {

std::atomic<uint64_t> NEXT_ID{1};

kelo::Json opt_json(const std::optional<double>& v) { return v ? kelo::Json(*v) : kelo::Json(nullptr); }
std::optional<double> round_to(std::optional<double> v, double scale) {
  if (!v) return std::nullopt;
  return std::round(*v * scale) / scale;
}
std::optional<double> opt_mbps(std::optional<uint64_t> bps) {
  if (!bps) return std::nullopt;
  return mbps_hundredth(double(*bps));
}

// The run's hold on its stream and the session's probe slot (released in every way out).
struct Running {
  uint64_t id;
  std::shared_ptr<session::Inner> inner;
  uint8_t stream;
  bool finished = false;
  ~Running() {
    media::Driver& d = *inner->driver;
    {
      std::lock_guard lock(d.engine_mutex());
      if (auto* c = d.engine().client.get()) c->close_video(stream);
    }
    d.wake();
    std::shared_ptr<session::ProbeMailbox> box;
    {
      std::lock_guard lock(inner->probe_mutex);
      box = std::move(inner->probe);
    }
    if (box) box->close();
    if (finished || inner->conn->is_closed()) return;
    kelo::Json stopMessage = kelo::Json{{"t", "link.probe.stop"}, {"id", id}};
    spawn(write_ignoring(inner, stopMessage));
  }
};

bool id_matches(const kelo::Json& reply, uint64_t id) {
  auto v = count_of(reply, "id");
  return v && *v == id;
}

std::string type_of(const kelo::Json& m) {
  auto t = m.find("t");
  return t != m.end() && t->is_string() ? t->get<std::string>() : std::string();
}

kelo::Json probe_request(uint64_t id, uint8_t stream, uint64_t ms) {
  return kelo::Json{{"t", "link.probe"}, {"id", id}, {"stream", stream}, {"ms", ms}};
}

}  // namespace

kelo::Json ProbeReport::to_json() const {
  kelo::Json s = nullptr;
  if (server) {
    s = kelo::Json{{"targetMbps", server->targetMbps}, {"maxTargetMbps", server->maxTargetMbps},
                   {"encoderMbps", server->encoderMbps}, {"fpsCap", server->fpsCap},
                   {"sentMbps", opt_json(server->sentMbps)}, {"frames", server->frames},
                   {"bytes", server->bytes}, {"rateCuts", server->rateCuts},
                   {"rateLossCuts", server->rateLossCuts}, {"retransmits", server->retransmits},
                   {"jitterMs", opt_json(server->jitterMs)}, {"reason", server->reason}};
  }
  return kelo::Json{{"transport", transport == Transport::rtc ? "rtc" : "quic"},
                    {"path", path::name(path)},
                    {"iface", path::name(iface)},
                    {"durationMs", durationMs},
                    {"rttIdleMs", opt_json(rttIdleMs)},
                    {"rttP50Ms", opt_json(rttP50Ms)},
                    {"rttP90Ms", opt_json(rttP90Ms)},
                    {"frames", frames},
                    {"receivedMbps", opt_json(receivedMbps)},
                    {"peakMbps", opt_json(peakMbps)},
                    {"finalMbps", opt_json(finalMbps)},
                    {"finalFps", opt_json(finalFps)},
                    {"lossPct", opt_json(lossPct)},
                    {"fecRecovered", fecRecovered},
                    {"nackRecovered", nackRecovered},
                    {"lostFrames", lostFrames},
                    {"skippedFrames", skippedFrames},
                    {"freezes", freezes},
                    {"freezeMs", freezeMs},
                    {"server", s}};
}

asio::awaitable<ProbeReport> run(session::Session session, uint64_t ms) {
  std::shared_ptr<session::Inner> inner = session.inner();
  if (inner->is_server) throw error::invalid("the speed test runs from the client");
  auto box = std::make_shared<session::ProbeMailbox>();
  {
    std::lock_guard lock(inner->probe_mutex);
    if (inner->probe) throw error::invalid("a speed test is running");
    inner->probe = box;
  }
  std::optional<double> rttIdle;
  if (auto r = inner->rtt_summary()) rttIdle = r->min;
  media::Driver& d = *inner->driver;
  std::optional<uint8_t> stream;
  {
    std::lock_guard lock(d.engine_mutex());
    if (auto* c = d.engine().client.get()) {
      for (int s = 255; s >= 1; --s) {
        if (!c->has_video(uint8_t(s))) {
          stream = uint8_t(s);
          c->open_probe(d.now(), *stream);
          break;
        }
      }
    }
  }
  d.wake();
  if (!stream) {
    std::lock_guard lock(inner->probe_mutex);
    inner->probe.reset();
    throw error::invalid("no free video stream");
  }
  Running running{NEXT_ID.fetch_add(1), inner, *stream};
  kk_link_media::stats::MediaStats start = d.raw_stats_now().value_or(kk_link_media::stats::MediaStats{});
  kelo::Json request = probe_request(running.id, *stream, ms);
  co_await inner->write_control(request);

  uint64_t duration = ms;
  double answerBy = inner->clock->now() + 3.0;
  for (bool started = false; !started;) {
    auto r = co_await (box->ready() || runtime::sleep_until(*inner->clock, answerBy));
    if (r.index() == 1) throw error::LinkError(error::ErrorKind::Timeout, "the computer doesn't answer the speed test (an older version?)");
    auto reply = box->try_pop();
    if (!reply) {
      if (box->closed_and_empty()) throw error::closed("the session ended");
      continue;
    }
    if (!id_matches(*reply, running.id)) continue;
    std::string t = type_of(*reply);
    if (t == "link.probe.error") {
      auto m = reply->find("message");
      throw error::LinkError(error::ErrorKind::Media,
                             "speed test: " + (m != reply->end() && m->is_string() ? m->get<std::string>() : std::string("refused")));
    }
    if (t == "link.probe.started") {
      duration = count_of(*reply, "ms").value_or(ms);
      started = true;
    }
  }

  stats::RttWindow window(std::chrono::seconds(60));
  double until = inner->clock->now() + double(duration + 5'000) / 1000.0;
  double tick = inner->clock->now();
  std::optional<kelo::Json> done;
  for (;;) {
    auto r = co_await (runtime::sleep_until(*inner->clock, until) || inner->ended->wait() || box->ready() || runtime::sleep_until(*inner->clock, tick));
    if (r.index() == 0) break;
    if (r.index() == 1) throw error::closed("the session ended during the speed test");
    if (r.index() == 2) {
      auto reply = box->try_pop();
      if (!reply) {
        if (box->closed_and_empty()) throw error::closed("the session ended during the speed test");
        continue;
      }
      if (id_matches(*reply, running.id) && type_of(*reply) == "link.probe.done") {
        done = std::move(*reply);
        break;
      }
      continue;
    }
    tick = std::max(tick + 0.1, inner->clock->now());
    if (auto rtt = inner->conn->rtt()) window.push(std::chrono::steady_clock::now(), *rtt);
  }
  running.finished = done.has_value();
  kk_link_media::stats::MediaStats end = d.raw_stats_now().value_or(kk_link_media::stats::MediaStats{});
  std::optional<kk_link_media::probe::ProbeStats> ps;
  {
    std::lock_guard lock(d.engine_mutex());
    if (auto* c = d.engine().client.get()) ps = c->probe_stats(d.now(), *stream);
  }
  d.wake();
  kk_link_media::stats::MediaStats interval = end.since(start);
  ProbeReport rep;
  rep.transport = dynamic_cast<session::RtcSeam*>(inner->conn.get()) ? ProbeReport::Transport::rtc : ProbeReport::Transport::quic;
  rep.path = inner->current_path().kind;
  rep.iface = inner->iface->value.load();
  auto doneMs = done ? count_of(*done, "ms") : std::nullopt;
  rep.durationMs = doneMs.value_or(duration);
  rep.rttIdleMs = rttIdle;
  if (auto s = window.summary_opt()) {
    rep.rttP50Ms = s->p50;
    rep.rttP90Ms = s->p90;
  }
  if (ps) {
    rep.frames = ps->frames;
    rep.receivedMbps = opt_mbps(ps->receivedBps);
    rep.peakMbps = opt_mbps(ps->peakBps);
    rep.finalMbps = opt_mbps(ps->finalBps);
    rep.finalFps = round_to(ps->finalFps, 10);
  }
  rep.lossPct = round_to(interval.lossPct, 100);
  rep.fecRecovered = interval.fecRecovered;
  rep.nackRecovered = interval.nackRecovered;
  rep.lostFrames = interval.lostFrames;
  rep.skippedFrames = interval.skippedFrames;
  rep.freezes = interval.freezeCount;
  rep.freezeMs = interval.freezeMs;
  if (done) rep.server = ProbeServerReport::from_message(*done);
  co_return rep;
}

}  // namespace kk_link::probe
