#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "link/core/endpoint/ClientHandshake.h"
#include "link/core/endpoint/Endpoint.h"

namespace kk_link::client {

// Carries an offer's JSON to the server and brings its answer's JSON back; a failure throws
// LinkError (Connect "signal: …").
using RtcSignal = std::function<asio::awaitable<std::string>(std::string offerJson)>;

// Dials a server over WebRTC: the signed offer goes out through `signal`, the answer must be
// signed by the identity whose fingerprint is `pin`, then the hello and welcome run on the
// data channels as on QUIC.
asio::awaitable<session::Session> dial_rtc(std::shared_ptr<endpoint::Endpoint> endpoint, RtcSignal signal,
                                           session::Hello hello, std::string pin, DialOptions options);

}  // namespace kk_link::client
