#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/text/Encoding.h"
#include "link/core/async/ClockWait.h"
#include "link/core/Log.h"
#include "link/core/async/Runtime.h"
#include "link/core/session/Session.h"

namespace kk_link::session {

using namespace asio::experimental::awaitable_operators;
using log::LogLevel;

namespace {

std::optional<double> mbps(std::optional<uint64_t> bps) {
  if (!bps) return std::nullopt;
  return double(*bps) / 1'000'000.0;
}

// The engine's figures as the link's statistics carry them.
stats::MediaStats link_media(const kk_link_media::stats::MediaStats& m, bool sender) {
  stats::MediaStats out;
  out.mediaReceived = m.mediaReceived;
  out.mediaMissing = m.mediaMissing;
  out.fecRecovered = m.fecRecovered;
  out.nackRecovered = m.nackRecovered;
  out.nackSent = m.nackSent;
  out.lostFrames = m.lostFrames;
  out.skippedFrames = m.skippedFrames;
  out.freezeCount = m.freezeCount;
  out.freezeMs = m.freezeMs;
  out.inputN = m.inputN;
  out.lossPct = m.lossPct;
  out.jitterMs = m.jitterMs;
  out.fps = m.fps;
  out.inputP50Ms = m.inputP50Ms;
  out.inputP90Ms = m.inputP90Ms;
  out.audioLossPct = m.audioLossPct;
  if (m.audioRed) out.audioRed = *m.audioRed;
  if (sender) {
    out.rateTargetMbps = mbps(m.targetBps);
    out.rateCuts = m.rateCuts;
    out.rateLossCuts = m.rateLossCuts;
  }
  out.rateSentMbps = mbps(m.sentBps);
  return out;
}

}  // namespace

std::optional<stats::RttWindow::Summary> Inner::rtt_summary() const {
  std::lock_guard lock(rtt_mutex);
  return rtt.summary_opt();
}

void Inner::update_path() {
  path::PathInfo next = conn->path(path_context);
  if (next.kind == path::PathKind::none) return;
  path::PathInfo old = path.get();
  if (next == old) return;
  if (next.kind != old.kind)
    log::log(LogLevel::info, std::string("link path ") + path::name(old.kind) + " \u2192 " + path::name(next.kind) + " (" +
                                 kelo::escapeForLog(next.remote.value_or("?")) + ")");
  path.set(next);
  log_stats();
}

stats::StatsSnapshot Inner::snapshot(const stats::MediaStats& media) {
  stats::StatsSnapshot s;
  path::PathInfo p = path.get();
  s.path = p.kind;
  s.remote = p.remote;
  if (auto r = rtt_summary()) {
    s.rttMinMs = r->min;
    s.rttP50Ms = r->p50;
    s.rttP90Ms = r->p90;
  }
  transport::ConnCounters c = conn->counters();
  s.bytesSent = c.bytesSent;
  s.bytesReceived = c.bytesReceived;
  s.packetsLost = c.packetsLost;
  s.iface = iface->value.load(std::memory_order_relaxed);
  s.datagramsSent = mux.counters().sent.load(std::memory_order_relaxed);
  s.datagramsReceived = mux.counters().received.load(std::memory_order_relaxed);
  s.datagramDrops = mux.counters().drops.load(std::memory_order_relaxed);
  std::lock_guard lock(app_media_mutex);
  s.media = media.overlaid(app_media);
  return s;
}

stats::StatsSnapshot Inner::stats() {
  auto raw = driver->raw_stats();
  return snapshot(raw ? link_media(*raw, is_server) : stats::MediaStats{});
}

void Inner::log_stats() {
  stats::MediaStats media;
  {
    std::lock_guard lock(logged_media_mutex);
    if (auto raw = driver->raw_stats()) {
      kk_link_media::stats::MediaStats base = logged_media.value_or(kk_link_media::stats::MediaStats{});
      media = link_media(raw->since(base), is_server);
      logged_media = *raw;
    }
  }
  stats::StatsSnapshot s = snapshot(media);
  if (!is_server) {
    log::log(LogLevel::info, "link: " + s.line());
    return;
  }
  log::log(LogLevel::info, "link[server]: " + s.line());
  std::lock_guard lock(peer_stats_mutex);
  if (!peer_stats) return;
  stats::StatsSnapshot peer = *peer_stats;
  {
    std::lock_guard l2(logged_peer_media_mutex);
    stats::MediaStats cumulative = peer.media;
    if (logged_peer_media) peer.media = cumulative.since(*logged_peer_media);
    logged_peer_media = cumulative;
  }
  log::log(LogLevel::info, "link[phone]: " + peer.line());
}

asio::awaitable<void> run_monitor(std::shared_ptr<Inner> inner) {
  transport::ConnPtr conn = inner->conn;
  double lastStats = inner->clock->now(), lastLog = lastStats;
  uint64_t lastCongestion = 0;
  double next = lastStats;
  auto pathEvents = conn->path_events();
  bool watchingPaths = true;
  while (!inner->ended->is_set()) {
    next += 0.1;
    if (watchingPaths) {
      auto r = co_await (inner->ended->wait() || runtime::sleep_until(*inner->clock, next) || pathEvents.changed());
      if (r.index() == 0) break;
      if (r.index() == 2) {
        next -= 0.1;  // the tick is still due
        if (std::get<2>(r)) inner->update_path();
        else watchingPaths = false;
        continue;
      }
    } else {
      auto r = co_await (inner->ended->wait() || runtime::sleep_until(*inner->clock, next));
      if (r.index() == 0) break;
    }
    double now = inner->clock->now();
    if (next < now - 1.0) next = now;  // ticks missed while late are skipped
    auto rtt = conn->rtt();
    if (rtt) {
      std::lock_guard lock(inner->rtt_mutex);
      inner->rtt.push(std::chrono::steady_clock::now(), *rtt);
    }
    inner->driver->set_transport(rtt, conn->max_datagram_size());
    uint64_t pc = inner->bitrate.persistent_congestion();
    if (pc != lastCongestion) {
      lastCongestion = pc;
      inner->driver->on_persistent_congestion();
    }
    // The connection follows the peer to a new address (migration): its current path shows it.
    inner->update_path();
    if (now - lastStats >= 2.0) {
      lastStats = now;
      kelo::Json message = inner->stats().to_message();
      asio::co_spawn(
          runtime::runtime().executor(),
          [inner, message]() -> asio::awaitable<void> {
            try {
              co_await inner->write_control(message);
            } catch (const std::exception&) {
            }
          },
          asio::detached);
    }
    if (now - lastLog >= 10.0) {
      lastLog = now;
      inner->log_stats();
    }
  }
  transport::Ended ended = co_await inner->ended->wait();
  std::optional<CloseInfo> recorded;
  {
    std::lock_guard lock(inner->close_mutex);
    recorded = inner->close_info;
  }
  CloseInfo info = ended.info(recorded);
  inner->log_stats();
  long seconds = long(inner->clock->now() - inner->startedAt);
  log::log(LogLevel::info, "link session closed " + kelo::escapeForLog(inner->label()) + " after " + std::to_string(seconds) +
                               " s: " + info.describe());
  inner->closed.set(info);
  inner->mux.close();
  {
    std::lock_guard lock(inner->permit_mutex);
    inner->permit.reset();
  }
  if (!info.remote) co_await runtime::sleep_for(*inner->clock, 0.15);
}

}  // namespace kk_link::session
