#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "link/core/server/Guard.h"
#include "link/core/LinkError.h"
#include "link/core/async/OneShot.h"
#include "link/core/server/ServerOptions.h"
#include "link/core/session/Session.h"
#include "link/core/session/SessionQueue.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/Transport.h"

namespace kk_link::endpoint {
class Endpoint;
}
namespace kk_link::rtc::peer {
class Peer;
}

namespace kk_link::server {

// What every handshake of one listener shares. The accept loop and each running handshake
// hold it; when the last lets go the session queue closes.
struct ServeState {
  std::shared_ptr<const ServerOptions> options;
  std::shared_ptr<const rpc::RpcSettings> settings;
  std::shared_ptr<guard::Guard> guard;
  std::shared_ptr<SessionQueue> queue;
  std::shared_ptr<session::IfaceCell> iface;
  std::shared_ptr<std::atomic<uint64_t>> sessionCounter;
  // The endpoint that listens: WebRTC offers reach its hub.
  std::weak_ptr<endpoint::Endpoint> endpoint;
  // WebRTC restart keys (as offered in "rk") and the peers they may restart.
  std::mutex restartMutex;
  std::map<std::string, std::weak_ptr<rtc::peer::Peer>> restarts;

  ServeState(std::shared_ptr<const ServerOptions> o, std::shared_ptr<guard::Guard> g, std::shared_ptr<session::IfaceCell> i,
             std::shared_ptr<std::atomic<uint64_t>> counter);
  ~ServeState();
  ServeState(const ServeState&) = delete;
  ServeState& operator=(const ServeState&) = delete;
};

// One connection whose transport handshake is done.
struct Incoming {
  transport::ConnPtr conn;
  std::unique_ptr<kk_link_media::server::ServerMedia> media;
  cc::TargetBitrate bitrate = cc::TargetBitrate::make(1);
  guard::PermitPtr permit;
  std::optional<std::string> sourceAddr;
  std::optional<std::string> sourceRelay;
  path::PathKind path = path::PathKind::none;
  guard::Source source;
  guard::Kind kind = guard::Kind::Quic;
  std::set<std::string> knownDirect;
  // The WebRTC path hands its open control channel in; on QUIC the first stream is it.
  std::optional<transport::Stream> control;
  bool webRtc = false;
};

// Records a handshake failure; logs when it blocks the source.
void failed(ServeState& state, guard::Kind kind, const guard::Source& source, const std::string& reason);

// Runs the link handshake on one connection to a delivered session, a denial or a close.
asio::awaitable<void> serve(std::shared_ptr<ServeState> state, Incoming in);

// Sends the denial, lets the client see it, then closes with the deny code's close code.
asio::awaitable<void> deny(transport::Conn& conn, transport::Stream& control, const kelo::Json& denied, error::DenyCode code,
                           bool quic, sync::OneShot<transport::Ended>& ended);

// Client side: the error a connection that ended before its welcome reports.
error::LinkError denied_by_close(transport::Conn& conn, const std::optional<transport::Ended>& ended);

// The one task per connection that waits for its end; its record can be raced.
std::shared_ptr<sync::OneShot<transport::Ended>> watch_end(const transport::ConnPtr& conn);

}  // namespace kk_link::server
