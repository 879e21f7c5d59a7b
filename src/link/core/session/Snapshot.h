#pragma once

#include <set>
#include <string>

#include "link/core/wire/Datagram.h"
#include "link/core/session/RttWindow.h"
#include "link/core/session/StatsSnapshot.h"
#include "link/core/Transport.h"

namespace kk_link::stats {

// One side's statistics of a connection at this moment.
StatsSnapshot take_snapshot(const transport::Conn& conn, const datagram::Counters& datagrams, const RttWindow& rtts,
                            path::Iface iface, const std::set<std::string>& knownDirect, const MediaStats& media);

}  // namespace kk_link::stats
