#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/Clock.h"
#include "link/core/async/AsyncMutex.h"
#include "link/core/wire/Datagram.h"
#include "link/core/session/MediaClock.h"
#include "link/core/async/Notify.h"
#include "link/core/async/OneShot.h"
#include "link/core/endpoint/Path.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/Transport.h"
#include "link/media/client/ClientMedia.h"
#include "link/media/server/ServerMedia.h"

namespace kk_link::media {

using kk_link_media::client::ClientMedia;
using kk_link_media::client::ClientMediaEvent;
using kk_link_media::server::ServerMedia;
using kk_link_media::server::ServerMediaEvent;

// The session's media engine: a sender on the server, a receiver on the client.
struct Engine {
  std::unique_ptr<ServerMedia> server;
  std::unique_ptr<ClientMedia> client;
  static Engine of(std::unique_ptr<ServerMedia> s) { return Engine{std::move(s), nullptr}; }
  static Engine of(std::unique_ptr<ClientMedia> c) { return Engine{nullptr, std::move(c)}; }
};

// The speed probe's claim on one video stream of a server.
struct Serving {
  std::shared_ptr<sync::Notify> stop;
  uint8_t stream = 0;
  bool keyNext = true;
};

// An unbounded event queue with one taker at a time; taking gives nothing once the session
// ended and the queue is empty.
template <class E>
class EventQueue {
 public:
  void push(E e) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(e));
    }
    wake_.notify_one();
  }
  asio::awaitable<std::optional<E>> next(sync::OneShot<transport::Ended>& ended);
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<E> items_;
  sync::Notify wake_;
  sync::AsyncMutex taker_;
};

// Runs one session's media engine: the media clock, the engine under one blocking mutex, the
// wake-up of the driver task and the speed probe's cell.
class Driver {
 public:
  // `ended` is the session's record of its connection's end.
  Driver(Engine engine, MediaClock clock, cc::TargetBitrate bitrate, std::shared_ptr<datagram::Counters> counters,
         std::shared_ptr<sync::OneShot<transport::Ended>> ended, kelo::Clock& time);

  bool is_server() const { return engine_.server != nullptr; }
  uint64_t now() const;
  std::optional<double> instant(uint64_t mediaUs) const;
  const MediaClock& clock() const { return clock_; }
  kelo::Clock& time() const { return time_; }

  void set_network(path::PathKind peerPath, path::Iface peerIface);
  void set_transport(std::optional<std::chrono::nanoseconds> rtt, uint64_t maxDatagram);
  void on_persistent_congestion();
  std::optional<kk_link_media::stats::MediaStats> raw_stats();
  std::optional<kk_link_media::stats::MediaStats> raw_stats_now();
  void wake() { wake_.notify_one(); }
  bool in_use() const { return inUse_.load(std::memory_order_relaxed); }
  void mark_in_use() { inUse_.store(true, std::memory_order_relaxed); }

  // A received media datagram; false when the engine rejected it.
  bool handle_datagram(std::string_view bytes);

  // --- the session's media operations
  void open_video(uint8_t stream);
  void close_video(uint8_t stream);
  void open_audio(uint8_t stream);
  void close_audio(uint8_t stream);
  uint32_t send_frame(uint8_t stream, const kk_link_media::wire::FrameMeta& meta, std::string_view au);
  uint32_t send_audio(uint8_t stream, uint64_t timeUs, std::string_view packet);
  void send_cursor(uint8_t stream, std::string_view json);
  std::optional<kk_link_media::server::SendGate> send_gate(uint8_t stream, size_t room);
  bool can_send_frame(uint8_t stream, size_t room);
  std::vector<kk_link_media::server::TxTrace> take_tx_traces();
  uint32_t send_input(uint8_t kind, std::string_view json);
  void frame_decoded(uint8_t stream, uint32_t frame, bool decoded);
  std::vector<kk_link_media::stats::RxTrace> take_rx_traces();
  void request_keyframe(uint8_t stream);

  // The media driver task; ends when the connection has ended.
  asio::awaitable<void> run(transport::ConnPtr conn);

  EventQueue<ServerMediaEvent>& server_events() { return serverEvents_; }
  EventQueue<ClientMediaEvent>& client_events() { return clientEvents_; }

  // The engine under its lock, for the speed probe. Take `serving_mutex` only inside.
  std::mutex& engine_mutex() { return engineMutex_; }
  Engine& engine() { return engine_; }
  std::mutex& serving_mutex() { return servingMutex_; }
  std::optional<Serving>& serving() { return serving_; }
  // The encoder rate of the sender's last target announcement; under the engine's lock.
  std::optional<uint64_t> last_encoder_bps() const { return lastEncoderBps_; }

 private:
  void server_only(const char* what);
  void client_only(const char* what);
  // One pass of the task under the engine's lock: datagrams to send and the next deadline.
  std::optional<uint64_t> pump(std::vector<kk_link_media::Bytes>& out);
  void send_all(transport::Conn& conn, std::vector<kk_link_media::Bytes>& datagrams);

  MediaClock clock_;
  kelo::Clock& time_;
  cc::TargetBitrate bitrate_;
  std::shared_ptr<datagram::Counters> counters_;
  std::shared_ptr<sync::OneShot<transport::Ended>> ended_;

  std::mutex engineMutex_;
  Engine engine_;
  std::mutex servingMutex_;
  std::optional<Serving> serving_;
  uint64_t lastRttFloorUs_ = 0;  // under engineMutex_
  std::optional<uint64_t> lastEncoderBps_;  // under engineMutex_
  std::atomic<bool> inUse_{false};
  sync::Notify wake_;

  EventQueue<ServerMediaEvent> serverEvents_;
  EventQueue<ClientMediaEvent> clientEvents_;
};

// The network kind the sender is told: 1 on a local network, 2 over cellular, else 0.
uint8_t network_kind(path::PathKind peerPath, path::Iface peerIface);

}  // namespace kk_link::media
