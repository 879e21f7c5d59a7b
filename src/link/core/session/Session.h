#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/text/Json.h"
#include "link/core/async/AsyncMutex.h"
#include "link/core/CloseInfo.h"
#include "link/core/wire/Datagram.h"
#include "link/core/server/Guard.h"
#include "link/core/session/MediaDriver.h"
#include "link/core/async/Notify.h"
#include "link/core/async/OneShot.h"
#include "link/core/endpoint/Path.h"
#include "link/core/wire/Records.h"
#include "link/core/session/Rpc.h"
#include "link/core/session/RttWindow.h"
#include "link/core/session/StatsSnapshot.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/Transport.h"
#include "link/core/async/Watch.h"

namespace kk_link::session {

constexpr uint64_t kControlLimit = 262'144;

using IfaceCell = path::IfaceCell;

// What a WebRTC connection adds to `Conn` for the session: recording a peer's "bye". The
// WebRTC path implements it; a QUIC connection does not.
class RtcSeam {
 public:
  virtual ~RtcSeam() = default;
  virtual void peer_closed(std::optional<CloseCode> code, std::string reason) = 0;
};

// Unbounded queue of JSON objects; taking gives nothing once closed and empty.
class ControlQueue {
 public:
  // False when the taking side is gone.
  bool push(kelo::Json message);
  void close();
  // The taker is gone: later pushes fail.
  void abandon();
  asio::awaitable<std::optional<kelo::Json>> next();
  // For racing: waits until a message is queued or the queue closed, taking nothing (a
  // message taken by a losing branch of a race would be lost).
  asio::awaitable<void> ready();
  std::optional<kelo::Json> try_pop();
  bool closed_and_empty();

 private:
  std::mutex mutex_;
  std::deque<kelo::Json> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  sync::Notify wake_;
  sync::AsyncMutex taker_;
};

// A running speed probe's mailbox on the client side.
using ProbeMailbox = ControlQueue;

// State shared by the session's handles and tasks.
struct Inner {
  std::string remote_id;
  Hello hello;
  Welcome welcome;
  datagram::Mux mux;
  transport::ConnPtr conn;
  std::unique_ptr<media::Driver> driver;
  std::chrono::steady_clock::time_point started;
  double startedAt = 0;  // seconds of `clock`
  kelo::Clock* clock = nullptr;  // the runtime's clock when the session started
  cc::TargetBitrate bitrate;
  sync::Watch<path::PathInfo> path;
  std::set<std::string> path_context;
  std::shared_ptr<IfaceCell> iface;
  sync::Watch<std::optional<CloseInfo>> closed;
  std::shared_ptr<sync::OneShot<transport::Ended>> ended;
  uint64_t id = 0;
  sync::AsyncMutex control_tx_lock;
  std::unique_ptr<transport::SendHalf> control_tx;
  ControlQueue control;
  std::mutex app_media_mutex;
  stats::MediaStats app_media;
  std::mutex peer_stats_mutex;
  std::optional<stats::StatsSnapshot> peer_stats;
  std::mutex logged_media_mutex;
  std::optional<kk_link_media::stats::MediaStats> logged_media;
  std::mutex logged_peer_media_mutex;
  std::optional<stats::MediaStats> logged_peer_media;
  mutable std::mutex rtt_mutex;
  stats::RttWindow rtt{std::chrono::seconds(10)};
  std::mutex close_mutex;
  std::optional<CloseInfo> close_info;
  std::mutex permit_mutex;
  guard::PermitPtr permit;
  std::mutex probe_mutex;
  std::shared_ptr<ProbeMailbox> probe;
  bool is_server = false;

  Inner(cc::TargetBitrate b) : bitrate(std::move(b)) {}

  std::string label() const;
  asio::awaitable<void> write_control(const kelo::Json& message);
  void close_now(CloseCode code, std::string_view reason);
  path::PathInfo current_path() const { return path.get(); }
  void update_path();
  std::optional<stats::RttWindow::Summary> rtt_summary() const;
  stats::StatsSnapshot stats();
  stats::StatsSnapshot snapshot(const stats::MediaStats& media);
  void log_stats();
};

// What a handshake hands to a new session.
struct StartArgs {
  media::Engine engine;
  Hello hello;
  Welcome welcome;
  transport::ConnPtr conn;
  transport::Stream control;
  guard::PermitPtr permit;
  cc::TargetBitrate bitrate = cc::TargetBitrate::make(1);
  std::set<std::string> pathContext;
  std::shared_ptr<IfaceCell> iface;
  uint64_t id = 0;
  std::shared_ptr<rpc::RpcHandler> handler;
  std::shared_ptr<const rpc::RpcSettings> settings;
  bool isServer = false;
  // The handshake's watch of the connection's end, when it started one.
  std::shared_ptr<sync::OneShot<transport::Ended>> ended;
};

// One established link; cheap to copy.
class Session {
 public:
  static Session start(StartArgs args);
  Session() = default;  // empty, for containers and futures
  Session(std::shared_ptr<Inner> inner, std::shared_ptr<transport::ConnPtr> handle)
      : inner_(std::move(inner)), handle_(std::move(handle)) {}

  asio::awaitable<void> close(CloseCode code, std::string reason);
  bool is_closed() const { return inner_->conn->is_closed(); }
  // The next control message for the application; nullopt after the end.
  asio::awaitable<std::optional<kelo::Json>> next_control() { return inner_->control.next(); }
  asio::awaitable<void> send_control(const kelo::Json& message) { return inner_->write_control(message); }
  // Waits for the session's end.
  asio::awaitable<CloseInfo> wait_closed();
  std::optional<CloseInfo> close_info() const { return inner_->closed.get(); }

  path::PathInfo path() const { return inner_->current_path(); }
  stats::StatsSnapshot stats() const { return inner_->stats(); }
  std::optional<stats::StatsSnapshot> peer_stats() const;
  void set_media_stats(const stats::MediaStats& m);

  // Application datagrams.
  void send_datagram(unsigned channel, std::string_view payload);
  asio::awaitable<std::optional<std::string>> recv_datagram(unsigned channel) { return inner_->mux.recv(channel); }

  // Media operations.
  media::Driver& media() const { return *inner_->driver; }
  uint64_t media_now_us() const { return inner_->driver->now(); }
  asio::awaitable<std::optional<media::ServerMediaEvent>> next_server_event();
  asio::awaitable<std::optional<media::ClientMediaEvent>> next_client_event();
  std::optional<kk_link_media::server::SendGate> send_gate(uint8_t stream);
  bool can_send_frame(uint8_t stream);

  bool is_server() const { return inner_->is_server; }
  const Hello& hello() const { return inner_->hello; }
  const Welcome& welcome() const { return inner_->welcome; }
  const std::string& remote_id() const { return inner_->remote_id; }
  uint64_t id() const { return inner_->id; }
  const std::shared_ptr<Inner>& inner() const { return inner_; }
  const transport::ConnPtr& conn() const { return inner_->conn; }

 private:
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<transport::ConnPtr> handle_;
};

// The first byte decides: media channels go to the engine, the rest to the application.
bool is_media_datagram(std::string_view datagram);

// Reads a "bye" of the WebRTC path: its close code (when a non-negative integer) and reason.
CloseInfo bye_close(const kelo::Json& bye);

// The application error code QUIC carries for a close code (0 for 2^62 and above).
uint64_t quic_error_code(CloseCode code);

}  // namespace kk_link::session
