#pragma once

#include <optional>
#include <string>

class VdeWire;

// What a wire does to datagrams of the media's size on their own: numbered 1,200-byte UDP
// datagrams sent one way at a steady pace, timed by the one clock of both ends.
struct WireFigures {
  int sent = 0;
  int received = 0;
  int reordered = 0;  // arrived after one sent later
  double oneWayP50Ms = 0;
  double oneWayP99Ms = 0;
  double lossPct() const { return sent ? 100.0 * (sent - received) / sent : 0; }
  double reorderPct() const { return received ? 100.0 * reordered / received : 0; }
};

// From side a to side b of the wire, or on loopback without one; none when a socket could not
// be made or no datagram came across.
std::optional<WireFigures> probeWire(const VdeWire* wire, int count = 2000, int gapMicros = 500);
