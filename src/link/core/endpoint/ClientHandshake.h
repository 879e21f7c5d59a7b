#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "link/core/wire/Records.h"
#include "link/core/session/Session.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/Transport.h"

namespace kk_link::client {

struct DialOptions {
  double connectTimeout = 10.0;    // seconds
  double handshakeTimeout = 15.0;  // seconds
  bool credit = true;              // ask for stream credit (WebRTC only)
};

struct ClientSide {
  std::set<std::string> pathContext;  // the dialled direct addresses
  std::shared_ptr<session::IfaceCell> iface;
  // The session's number is taken from it once the welcome was accepted, so a failed
  // handshake uses up no number; without it the session is number 0.
  std::function<uint64_t()> nextSessionId;
  bool webRtc = false;
};

// The hello as sent: "credit" only on WebRTC when asked for, at most once.
session::Hello hello_to_send(session::Hello hello, bool credit, bool webRtc);

// Sends the hello and waits for the welcome; a started session or a `LinkError`.
asio::awaitable<session::Session> client_handshake(transport::ConnPtr conn, transport::Stream control, session::Hello hello,
                                                   DialOptions options, cc::TargetBitrate bitrate, ClientSide side);

}  // namespace kk_link::client
