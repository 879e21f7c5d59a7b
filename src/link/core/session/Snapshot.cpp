#include "link/core/session/Snapshot.h"

namespace kk_link::stats {

StatsSnapshot take_snapshot(const transport::Conn& conn, const datagram::Counters& datagrams, const RttWindow& rtts,
                            path::Iface iface, const std::set<std::string>& knownDirect, const MediaStats& media) {
  StatsSnapshot s;
  auto p = conn.path(knownDirect);
  s.path = p.kind;
  s.remote = p.remote;
  s.iface = iface;
  auto r = rtts.summary();
  s.rttMinMs = r.min;
  s.rttP50Ms = r.p50;
  s.rttP90Ms = r.p90;
  auto c = conn.counters();
  s.bytesSent = c.bytesSent;
  s.bytesReceived = c.bytesReceived;
  s.packetsLost = c.packetsLost;
  s.datagramsSent = datagrams.sent.load(std::memory_order_relaxed);
  s.datagramsReceived = datagrams.received.load(std::memory_order_relaxed);
  s.datagramDrops = datagrams.drops.load(std::memory_order_relaxed);
  s.media = media;
  return s;
}

}  // namespace kk_link::stats
