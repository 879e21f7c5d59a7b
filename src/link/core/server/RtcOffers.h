#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>

#include "link/core/rtc/hub/Hub.h"
#include "link/core/rtc/peer/Peer.h"
#include "link/core/rtc/signal/RtcRecords.h"
#include "link/core/server/Listener.h"

namespace kk_link::server {

// Answers a signed WebRTC offer at once and leaves a peer behind that runs the server
// handshake once it connects. Throws LinkError; a refused offer leaves nothing behind.
std::string accept_rtc_offer(const Listener& listener, std::string_view offerJson,
                             std::optional<asio::ip::address> source);

// The ICE restart of a connection whose restart key the offer presents.
std::string restart_rtc(ServeState& state, rtc::hub::Hub& hub, const binding::IdentitySigner& signer,
                        std::string_view endpointId, const rtc::signal::RtcOffer& offer,
                        const std::optional<asio::ip::address>& source);

// Waits for the peer to connect, then shakes hands on it as on a QUIC connection.
asio::awaitable<void> handle_rtc(std::shared_ptr<ServeState> state, std::shared_ptr<rtc::peer::Peer> peer,
                                 std::optional<asio::ip::address> source, guard::PermitPtr permit);

}  // namespace kk_link::server
