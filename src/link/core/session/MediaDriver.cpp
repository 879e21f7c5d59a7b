#include "link/core/session/MediaDriver.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <limits>

#include "link/core/async/ClockWait.h"
#include "link/core/LinkError.h"

namespace kk_link::media {

using namespace asio::experimental::awaitable_operators;
using kk_link_media::ByteView;

namespace {
constexpr size_t kQueueRoom = 1'048'576;

ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

template <class T>
T or_media_error(const kk_link_media::server::SendResult<T>& r, const char* op) {
  if (const auto* e = std::get_if<kk_link_media::video_tx::SendError>(&r))
    throw error::LinkError(error::ErrorKind::Media, std::string(op) + ": " + kk_link_media::video_tx::to_string(*e));
  return std::get<T>(r);
}
}  // namespace

uint8_t network_kind(path::PathKind peerPath, path::Iface peerIface) {
  if (peerPath == path::PathKind::lan) return 1;
  if (peerIface == path::Iface::cellular) return 2;
  return 0;
}

template <class E>
asio::awaitable<std::optional<E>> EventQueue<E>::next(sync::OneShot<transport::Ended>& ended) {
  auto turn = co_await taker_.lock();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        E e = std::move(items_.front());
        items_.pop_front();
        co_return e;
      }
    }
    if (ended.is_set()) co_return std::nullopt;
    co_await (wake_.notified() || ended.wait());
  }
}

template class EventQueue<ServerMediaEvent>;
template class EventQueue<ClientMediaEvent>;

Driver::Driver(Engine engine, MediaClock clock, cc::TargetBitrate bitrate, std::shared_ptr<datagram::Counters> counters,
               std::shared_ptr<sync::OneShot<transport::Ended>> ended, kelo::Clock& time)
    : clock_(std::move(clock)),
      time_(time),
      bitrate_(std::move(bitrate)),
      counters_(std::move(counters)),
      ended_(std::move(ended)),
      engine_(std::move(engine)) {}

uint64_t Driver::now() const { return clock_.at(time_.now()); }

std::optional<double> Driver::instant(uint64_t mediaUs) const { return clock_.instant(mediaUs, time_.now()); }

void Driver::set_network(path::PathKind peerPath, path::Iface peerIface) {
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) engine_.server->set_network(now(), network_kind(peerPath, peerIface));
  }
  wake();
}

void Driver::set_transport(std::optional<std::chrono::nanoseconds> rtt, uint64_t maxDatagram) {
  std::lock_guard lock(engineMutex_);
  uint64_t t = now();
  if (rtt) {
    uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count());
    if (engine_.server) engine_.server->set_rtt(t, us);
    else engine_.client->set_rtt(t, us);
  }
  if (engine_.server) engine_.server->set_mtu(maxDatagram);
  else engine_.client->set_mtu(maxDatagram);
}

void Driver::on_persistent_congestion() {
  if (engine_.server) {
    std::lock_guard lock(engineMutex_);
    engine_.server->on_persistent_congestion(now());
  }
  wake();
}

std::optional<kk_link_media::stats::MediaStats> Driver::raw_stats() {
  if (!in_use()) return std::nullopt;
  std::lock_guard lock(engineMutex_);
  return engine_.server ? engine_.server->stats(now()) : engine_.client->stats(now());
}

std::optional<kk_link_media::stats::MediaStats> Driver::raw_stats_now() {
  mark_in_use();
  return raw_stats();
}

bool Driver::handle_datagram(std::string_view bytes) {
  mark_in_use();
  uint64_t t = now();
  bool rejected;
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) {
      if (t >= lastRttFloorUs_ + 20'000) {
        if (auto floor = bitrate_.take_rtt_floor()) {
          lastRttFloorUs_ = t;
          engine_.server->set_rtt_floor(t, *floor);
        }
      }
      rejected = engine_.server->handle_datagram(t, bytes_of(bytes)).index() != 0;
    } else {
      rejected = engine_.client->handle_datagram(t, bytes_of(bytes)).index() != 0;
    }
  }
  wake();
  return !rejected;
}

void Driver::server_only(const char* what) {
  if (!engine_.server) {
    wake();
    throw error::invalid(what ? what : "a server-side media call on a client session");
  }
}

void Driver::client_only(const char* what) {
  if (!engine_.client) {
    wake();
    throw error::invalid(what ? what : "a client-side media call on a server session");
  }
}

void Driver::open_video(uint8_t stream) {
  bitrate_.set_video_open(stream, true);
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) engine_.server->open_video(stream);
    else engine_.client->open_video(stream);
  }
  wake();
}

void Driver::close_video(uint8_t stream) {
  bitrate_.set_video_open(stream, false);
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) engine_.server->close_video(stream);
    else engine_.client->close_video(stream);
  }
  wake();
}

void Driver::open_audio(uint8_t stream) {
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) engine_.server->open_audio(stream);
    else engine_.client->open_audio(stream);
  }
  wake();
}

void Driver::close_audio(uint8_t stream) {
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) engine_.server->close_audio(stream);
    else engine_.client->close_audio(stream);
  }
  wake();
}

uint32_t Driver::send_frame(uint8_t stream, const kk_link_media::wire::FrameMeta& meta, std::string_view au) {
  server_only(nullptr);
  mark_in_use();
  kk_link_media::server::SendResult<uint32_t> r;
  {
    std::lock_guard lock(engineMutex_);
    r = engine_.server->send_frame(now(), stream, meta, bytes_of(au));
  }
  wake();
  return or_media_error(r, "send_frame");
}

uint32_t Driver::send_audio(uint8_t stream, uint64_t timeUs, std::string_view packet) {
  server_only(nullptr);
  mark_in_use();
  kk_link_media::server::SendResult<uint32_t> r;
  {
    std::lock_guard lock(engineMutex_);
    r = engine_.server->send_audio(now(), stream, timeUs, bytes_of(packet));
  }
  wake();
  return or_media_error(r, "send_audio");
}

void Driver::send_cursor(uint8_t stream, std::string_view json) {
  server_only(nullptr);
  mark_in_use();
  {
    std::lock_guard lock(engineMutex_);
    engine_.server->send_cursor(stream, bytes_of(json));
  }
  wake();
}

std::optional<kk_link_media::server::SendGate> Driver::send_gate(uint8_t stream, size_t room) {
  server_only(nullptr);
  mark_in_use();
  uint64_t queued = room > kQueueRoom ? 0 : kQueueRoom - room;
  std::optional<kk_link_media::server::SendGate> gate;
  {
    std::lock_guard lock(engineMutex_);
    gate = engine_.server->send_gate(now(), stream, queued, room);
  }
  wake();
  return gate;
}

bool Driver::can_send_frame(uint8_t stream, size_t room) {
  server_only(nullptr);
  mark_in_use();
  uint64_t queued = room > kQueueRoom ? 0 : kQueueRoom - room;
  bool ok;
  {
    std::lock_guard lock(engineMutex_);
    ok = engine_.server->can_send_frame(now(), stream, queued, room);
  }
  wake();
  return ok;
}

std::vector<kk_link_media::server::TxTrace> Driver::take_tx_traces() {
  server_only(nullptr);
  mark_in_use();
  std::vector<kk_link_media::server::TxTrace> out;
  {
    std::lock_guard lock(engineMutex_);
    out = engine_.server->take_tx_traces(now());
  }
  wake();
  return out;
}

uint32_t Driver::send_input(uint8_t kind, std::string_view json) {
  client_only(nullptr);
  mark_in_use();
  std::variant<uint32_t, kk_link_media::client::InputError> r;
  {
    std::lock_guard lock(engineMutex_);
    r = engine_.client->send_input(now(), kk_link_media::wire::InputKind(kind), bytes_of(json));
  }
  wake();
  if (const auto* e = std::get_if<kk_link_media::client::InputError>(&r))
    throw error::LinkError(error::ErrorKind::Media, std::string("send_input: ") + kk_link_media::client::to_string(*e));
  return std::get<uint32_t>(r);
}

void Driver::frame_decoded(uint8_t stream, uint32_t frame, bool decoded) {
  client_only(nullptr);
  mark_in_use();
  {
    std::lock_guard lock(engineMutex_);
    engine_.client->frame_decoded(now(), stream, frame, decoded);
  }
  wake();
}

std::vector<kk_link_media::stats::RxTrace> Driver::take_rx_traces() {
  client_only(nullptr);
  mark_in_use();
  std::vector<kk_link_media::stats::RxTrace> out;
  {
    std::lock_guard lock(engineMutex_);
    out = engine_.client->take_rx_traces();
  }
  wake();
  return out;
}

void Driver::request_keyframe(uint8_t stream) {
  {
    std::lock_guard lock(engineMutex_);
    if (engine_.server) engine_.server->request_keyframe(now(), stream);
    else engine_.client->request_keyframe(stream);
  }
  wake();
}

std::optional<uint64_t> Driver::pump(std::vector<kk_link_media::Bytes>& out) {
  std::lock_guard lock(engineMutex_);
  uint64_t t = now();
  std::optional<uint64_t> timeout;
  if (engine_.server) {
    auto& e = *engine_.server;
    while (auto d = e.poll_transmit(t)) out.push_back(std::move(*d));
    while (auto ev = e.poll_event()) {
      bool pass = true;
      if (auto* tb = std::get_if<kk_link_media::server::TargetBitrate>(&*ev)) lastEncoderBps_ = tb->encoderBps;
      {
        std::lock_guard s(servingMutex_);
        if (serving_) {
          uint8_t probe = serving_->stream;
          if (auto* fd = std::get_if<kk_link_media::server::FrameDelivered>(&*ev)) {
            pass = fd->stream != probe;
          } else if (auto* rn = std::get_if<kk_link_media::server::RecoveryNeeded>(&*ev)) {
            if (rn->stream == probe) pass = false, serving_->keyNext = true;
          } else if (auto* kn = std::get_if<kk_link_media::server::KeyframeNeeded>(&*ev)) {
            if (kn->stream == probe) pass = false, serving_->keyNext = true;
          }
        }
      }
      if (pass) serverEvents_.push(std::move(*ev));
    }
    timeout = e.poll_timeout(t);
  } else {
    auto& e = *engine_.client;
    while (auto d = e.poll_transmit(t)) out.push_back(std::move(*d));
    while (auto ev = e.poll_event()) clientEvents_.push(std::move(*ev));
    timeout = e.poll_timeout(t);
  }
  if (!timeout) return std::nullopt;
  uint64_t floor = t > UINT64_MAX - 1'000 ? UINT64_MAX : t + 1'000;
  return std::max(*timeout, floor);
}

void Driver::send_all(transport::Conn& conn, std::vector<kk_link_media::Bytes>& datagrams) {
  for (const auto& d : datagrams) {
    if (conn.datagram_send_room() < d.size()) counters_->drops.fetch_add(1, std::memory_order_relaxed);
    auto err = conn.send_datagram(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    if (err) counters_->drops.fetch_add(1, std::memory_order_relaxed);
    else counters_->sent.fetch_add(1, std::memory_order_relaxed);
  }
  datagrams.clear();
}

asio::awaitable<void> Driver::run(transport::ConnPtr conn) {
  std::vector<kk_link_media::Bytes> out;
  for (;;) {
    std::optional<uint64_t> deadline = pump(out);
    send_all(*conn, out);
    std::optional<double> at = deadline ? instant(*deadline) : std::nullopt;
    if (ended_->is_set()) co_return;
    if (at) {
      auto r = co_await (ended_->wait() || wake_.notified() || runtime::sleep_until(time_, *at));
      if (r.index() == 0) co_return;
      if (r.index() == 2) {
        std::lock_guard lock(engineMutex_);
        uint64_t t = now();
        if (engine_.server) engine_.server->handle_timeout(t);
        else engine_.client->handle_timeout(t);
      }
    } else {
      auto r = co_await (ended_->wait() || wake_.notified());
      if (r.index() == 0) co_return;
    }
  }
}

}  // namespace kk_link::media
