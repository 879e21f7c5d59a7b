#include "link/core/session/Session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/text/Encoding.h"
#include "link/core/async/ClockWait.h"
#include "link/core/wire/Framing.h"
#include "link/core/Log.h"
#include "link/core/session/Probe.h"
#include "link/core/async/Runtime.h"

namespace kk_link::session {

using namespace asio::experimental::awaitable_operators;
using log::LogLevel;

namespace {

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::detached);
}

kelo::Json bye_message(const std::string& reason) { return kelo::Json{{"t", "bye"}, {"reason", reason}}; }

bool is_rtc(const transport::Conn& conn) { return dynamic_cast<const RtcSeam*>(&conn) != nullptr; }

// The one task that waits for the connection's end; everything else races its record.
asio::awaitable<void> watch_end(transport::ConnPtr conn, std::shared_ptr<sync::OneShot<transport::Ended>> ended) {
  transport::Ended e = co_await conn->closed();
  ended->set(std::move(e));
}

asio::awaitable<void> control_reader(std::shared_ptr<Inner> inner, std::unique_ptr<transport::RecvHalf> recv) {
  for (;;) {
    std::optional<kelo::Json> frame;
    try {
      frame = co_await framing::read_frame(*recv, kControlLimit);
    } catch (const error::LinkError& e) {
      if (e.kind() == error::ErrorKind::Protocol) inner->close_now(CloseCode::protocol, e.message());
      break;
    } catch (const std::exception&) {
      break;
    }
    if (!frame) break;
    const kelo::Json& m = *frame;
    auto t = m.find("t");
    if (t == m.end() || !t->is_string()) {
      log::log(LogLevel::debug, "link: control message without t ignored");
      continue;
    }
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "bye" && is_rtc(*inner->conn)) {
      CloseInfo info = bye_close(m);
      dynamic_cast<RtcSeam&>(*inner->conn).peer_closed(info.code, info.reason);
      inner->control.push(m);
      continue;
    }
    if (type == "link.stats") {
      auto snap = stats::StatsSnapshot::from_message(m);
      if (!snap) continue;
      if (inner->is_server) inner->driver->set_network(snap->path, snap->iface);
      std::lock_guard lock(inner->peer_stats_mutex);
      inner->peer_stats = std::move(*snap);
      continue;
    }
    if (inner->is_server && type == "link.probe") {
      probe::serve(inner, m);
      continue;
    }
    if (inner->is_server && type == "link.probe.stop") {
      probe::stop(*inner);
      continue;
    }
    if (!inner->is_server && (type == "link.probe.started" || type == "link.probe.done" || type == "link.probe.error")) {
      probe::deliver(*inner, m);
      continue;
    }
    if (!inner->control.push(m)) break;
  }
  inner->control.close();
}

// Over QUIC its steps run on the I/O thread that took the datagrams (QuicConnection.h): it only
// hands each one on, to the media engine (under the engine's lock, which its holders keep for a
// picture's cutting at most and never across a wait) or to its channel's queue.
asio::awaitable<void> datagram_reader(std::shared_ptr<Inner> inner) {
  for (;;) {
    std::optional<transport::Bytes> d;
    try {
      d = co_await inner->conn->read_datagram();
    } catch (const std::exception&) {
      d.reset();
    }
    if (!d) break;
    if (is_media_datagram(*d)) {
      inner->mux.counters().received.fetch_add(1, std::memory_order_relaxed);
      if (!inner->driver->handle_datagram(*d)) inner->mux.counters().drops.fetch_add(1, std::memory_order_relaxed);
    } else {
      inner->mux.deliver(std::move(*d));
    }
  }
  inner->mux.close();
}

asio::awaitable<void> rpc_acceptor(std::shared_ptr<Inner> inner, std::weak_ptr<transport::ConnPtr> handle,
                                   std::shared_ptr<rpc::RpcHandler> handler,
                                   std::shared_ptr<const rpc::RpcSettings> settings) {
  for (;;) {
    std::optional<transport::Stream> s;
    try {
      s = co_await inner->conn->accept_bi();
    } catch (const std::exception&) {
      s.reset();
    }
    if (!s) co_return;
    auto strong = handle.lock();
    if (!strong) co_return;  // nobody holds the session: the stream is released unserved
    spawn(rpc::serve_one(Session(inner, std::move(strong)), std::move(*s), settings, handler));
  }
}



// The driver lives in `inner`, so the task holds `inner` for as long as it runs.
asio::awaitable<void> media_driver_task(std::shared_ptr<Inner> inner) { co_await inner->driver->run(inner->conn); }

}  // namespace


bool ControlQueue::push(kelo::Json message) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    items_.push_back(std::move(message));
  }
  wake_.notify_one();
  return true;
}

void ControlQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
}

void ControlQueue::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  items_.clear();
}

asio::awaitable<std::optional<kelo::Json>> ControlQueue::next() {
  auto turn = co_await taker_.lock();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        kelo::Json m = std::move(items_.front());
        items_.pop_front();
        co_return m;
      }
      if (closed_) {
        wake_.notify_one();  // the next taker sees the end too
        co_return std::nullopt;
      }
    }
    co_await wake_.notified();
  }
}

asio::awaitable<void> ControlQueue::ready() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty() || closed_) co_return;
    }
    co_await wake_.notified();
  }
}

std::optional<kelo::Json> ControlQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  kelo::Json m = std::move(items_.front());
  items_.pop_front();
  return m;
}

bool ControlQueue::closed_and_empty() {
  std::lock_guard lock(mutex_);
  return closed_ && items_.empty();
}

bool is_media_datagram(std::string_view d) { return !d.empty() && datagram::is_media_header(uint8_t(d[0])); }

CloseInfo bye_close(const kelo::Json& bye) {
  CloseInfo info;
  info.remote = true;
  auto c = bye.find("code");
  if (c != bye.end() && c->is_number_unsigned()) info.code = CloseCode::from_number(c->get<uint64_t>());
  else if (c != bye.end() && c->is_number_integer() && c->get<int64_t>() >= 0)
    info.code = CloseCode::from_number(uint64_t(c->get<int64_t>()));
  auto r = bye.find("reason");
  if (r != bye.end() && r->is_string()) info.reason = r->get<std::string>();
  return info;
}

uint64_t quic_error_code(CloseCode code) { return code.number() >= (uint64_t(1) << 62) ? 0 : code.number(); }

std::string Inner::label() const {
  if (is_server) return hello.device.name.empty() ? hello.device.id : hello.device.name;
  return welcome.server.name;
}

asio::awaitable<void> Inner::write_control(const kelo::Json& message) {
  auto lock = co_await control_tx_lock.lock();
  if (!control_tx) throw error::closed("control stream finished");
  co_await framing::write_frame(*control_tx, message, kControlLimit);
}

void Inner::close_now(CloseCode code, std::string_view reason) {
  {
    std::lock_guard lock(close_mutex);
    if (!close_info) close_info = CloseInfo{code, std::string(reason), false};
  }
  conn->close(code, reason);
}

// The monitor task (SessionMonitor.cpp).
asio::awaitable<void> run_monitor(std::shared_ptr<Inner> inner);

Session Session::start(StartArgs a) {
  auto inner = std::make_shared<Inner>(a.bitrate);
  inner->conn = a.conn;
  inner->path_context = std::move(a.pathContext);
  inner->path.set(a.conn->path(inner->path_context));
  inner->remote_id = a.conn->remote_id();
  inner->hello = std::move(a.hello);
  inner->welcome = std::move(a.welcome);
  inner->control_tx = std::move(a.control.send);
  bool watching = a.ended != nullptr;
  inner->ended = watching ? a.ended : std::make_shared<sync::OneShot<transport::Ended>>();
  inner->iface = a.iface ? a.iface : std::make_shared<IfaceCell>();
  inner->id = a.id;
  inner->permit = std::move(a.permit);
  inner->is_server = a.isServer;
  inner->clock = &runtime::clock();
  double now = inner->clock->now();
  inner->startedAt = now;
  inner->started = std::chrono::steady_clock::now();
  inner->driver = std::make_unique<media::Driver>(std::move(a.engine), media::MediaClock(now, media::test_clock_from_env()),
                                                  a.bitrate, inner->mux.shared_counters(), inner->ended, *inner->clock);

  std::string line = "link session opened " + kelo::escapeForLog(inner->label()) + " " +
                     path::name(inner->path.get().kind) + (is_rtc(*a.conn) ? " (rtc)" : "");
  log::log(LogLevel::info, line);

  auto handle = std::make_shared<transport::ConnPtr>(a.conn);
  if (!watching) spawn(watch_end(a.conn, inner->ended));
  spawn(control_reader(inner, std::move(a.control.recv)));
  spawn(datagram_reader(inner));
  if (a.handler) spawn(rpc_acceptor(inner, handle, a.handler, a.settings ? a.settings : std::make_shared<rpc::RpcSettings>()));
  spawn(run_monitor(inner));
  spawn(media_driver_task(inner));
  return Session(inner, handle);
}

asio::awaitable<void> Session::close(CloseCode code, std::string reason) {
  auto inner = inner_;
  if (inner->conn->is_closed()) co_return;
  if (is_rtc(*inner->conn)) {
    inner->close_now(code, reason);
    co_return;
  }
  auto bye = [inner, reason]() -> asio::awaitable<void> {
    try {
      auto lock = co_await inner->control_tx_lock.lock();
      if (inner->control_tx) {
        kelo::Json bye = bye_message(reason);
        co_await framing::write_frame(*inner->control_tx, bye, kControlLimit);
        co_await inner->control_tx->finish();
        co_await inner->control_tx->delivered();
      }
    } catch (const std::exception&) {
    }
  };
  co_await (bye() || runtime::sleep_for(*inner->clock, 0.25));
  inner->close_now(code, reason);
}

asio::awaitable<CloseInfo> Session::wait_closed() {
  auto rx = inner_->closed.subscribe();
  auto v = co_await rx.wait_for([](const std::optional<CloseInfo>& c) { return c.has_value(); });
  co_return v && *v ? **v : CloseInfo{std::nullopt, "closed", false};
}

std::optional<stats::StatsSnapshot> Session::peer_stats() const {
  std::lock_guard lock(inner_->peer_stats_mutex);
  return inner_->peer_stats;
}

void Session::set_media_stats(const stats::MediaStats& m) {
  std::lock_guard lock(inner_->app_media_mutex);
  inner_->app_media = m;
}

void Session::send_datagram(unsigned channel, std::string_view payload) {
  datagram::check_channel(channel);
  datagram::send_raw(*inner_->conn, inner_->mux.counters(), datagram::frame(uint8_t(channel), payload));
}

asio::awaitable<std::optional<media::ServerMediaEvent>> Session::next_server_event() {
  return inner_->driver->server_events().next(*inner_->ended);
}

asio::awaitable<std::optional<media::ClientMediaEvent>> Session::next_client_event() {
  return inner_->driver->client_events().next(*inner_->ended);
}

std::optional<kk_link_media::server::SendGate> Session::send_gate(uint8_t stream) {
  return inner_->driver->send_gate(stream, inner_->conn->datagram_send_room());
}

bool Session::can_send_frame(uint8_t stream) { return inner_->driver->can_send_frame(stream, inner_->conn->datagram_send_room()); }

}  // namespace kk_link::session
