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

// The head start of a dial's direct addresses over its relays.
constexpr double kRelayDelaySeconds = 0.25;

// Races the attempts. The direct ones start at once, the relayed ones `relayDelaySeconds`
// later (runtime clock), or as soon as every direct attempt has failed: a direct path that
// answers that soon costs the peer no second connection, and one that never answers holds
// up the relay only that long. The first connection up wins (of several up together, a
// direct one, then the first listed). Every other connection is closed with close code
// normal and reason "another path won": those up at once, those still connecting when they
// come up (also when the dial itself is abandoned). When every attempt fails: `Connect`
// with the message of the last attempt in the list.
asio::awaitable<transport::ConnPtr> race_dial(std::vector<DialAttempt> attempts,
                                              double relayDelaySeconds = kRelayDelaySeconds);

}  // namespace kk_link::endpoint
