#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <vector>

#include "link/core/Transport.h"

namespace kk_link::endpoint {

// One way of reaching the peer in a dial: a direct address, or a relay.
struct DialAttempt {
  bool relayed = false;
  // Throws `LinkError` when this way fails. May outlive the dial: owns what it uses.
  std::function<asio::awaitable<transport::ConnPtr>()> start;
};

// How long a connection through a relay waits for a direct one still connecting: a direct
// path that answers this soon after the relay beats it.
constexpr double kRelayGraceSeconds = 0.25;

// Runs every attempt at once. A direct connection wins as soon as it is up (the first one
// up of several); a relayed one wins once every direct attempt has failed, or
// `relayGraceSeconds` (runtime clock) after it came up. Every other connection is closed
// with close code normal and reason "another path won": those already up at once, those
// still connecting when they come up (also when the dial itself is abandoned). When every
// attempt fails: `Connect` with the message of the last attempt in the list.
asio::awaitable<transport::ConnPtr> race_dial(std::vector<DialAttempt> attempts,
                                              double relayGraceSeconds = kRelayGraceSeconds);

}  // namespace kk_link::endpoint
