// SCTP packets from a peer that passed DTLS, as the association takes them, below the DTLS
// layer: after the handshake every DTLS record is sealed, so bytes a fuzzer changes would only
// fail their tag there; handed to SCTP directly they reach every chunk parser of usrsctp and
// the glue above it (message reassembly, notifications, stream resets) at no cost of
// encryption, and each input gets an association of its own.
//
// Each input meets a fresh association that completed its handshake with a peer of our own and
// has two messages of its own in flight. An input is a flags byte and then records: a two-byte
// big-endian length and that many bytes, a packet for the association; a length of 0 lets
// 100 ms pass instead (retransmissions, delayed acknowledgements). Unless flag bit 0 is set, the
// harness makes each packet one the association would look at, as a fuzzer cannot guess its
// random tags and numbers: ports, verification tag and checksum are filled in, and the TSNs of
// DATA, I-DATA and FORWARD-TSN chunks and the cumulative ack of a SACK count from the numbers
// the association expects. Promises: nothing crashes; what comes out stays bounded; a message is
// never larger than the association takes.
#include "Promise.h"
#include "link/core/rtc/Sctp.h"

#include <usrsctp.h>

#include <cstring>
#include <memory>

using namespace kk_link::rtc;

namespace {

constexpr uint64_t kMaxReceive = 4096;

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The association's process-wide clock only goes forward, across inputs too.
double clock_now = 1000;

struct Association {
  Sctp peer{Sctp::Settings{}};
  Sctp under{Sctp::Settings{262'144, kMaxReceive}};
  uint8_t tag[4] = {};       // what the association wants in packets to it
  uint32_t peerTsn = 0;      // the next TSN it expects of the peer
  uint32_t ownTsn = 0;       // the first of its own TSNs in flight

  // Packets between the two until both are quiet; false when it never settles.
  bool pump(bool deliverOwn = true) {
    for (int round = 0; round < 32; ++round) {
      auto toUnder = peer.take_packets();
      auto toPeer = under.take_packets();
      if (toUnder.empty() && toPeer.empty()) return true;
      for (auto& p : toUnder) under.handle_packet(p);
      if (deliverOwn)
        for (auto& p : toPeer) peer.handle_packet(p);
    }
    return false;
  }
  void tick(double seconds) {
    clock_now += seconds;
    peer.advance_time(clock_now);
    under.advance_time(clock_now);
  }

  // The TSN of a packet's first DATA chunk.
  static std::optional<uint32_t> dataTsn(const Bytes& packet) {
    for (size_t at = 12; at + 8 <= packet.size();) {
      size_t length = size_t(packet[at + 2]) << 8 | packet[at + 3];
      if (packet[at] == 0) return get32(packet.data() + at + 4);
      if (length < 4) break;
      at += (length + 3) & ~size_t(3);
    }
    return std::nullopt;
  }

  bool open() {
    peer.connect();
    under.connect();
    for (int i = 0; i < 20 && !(peer.connected() && under.connected()); ++i) {
      if (!pump()) return false;
      tick(0.005);
    }
    if (!peer.connected() || !under.connected()) return false;
    // One message of the peer's shows the tag and its numbering.
    if (peer.send(1, 51, Bytes{'p'}, {}) != Sctp::SendResult::taken) return false;
    auto sent = peer.take_packets();
    if (sent.size() != 1 || sent.front().size() < 12) return false;
    std::memcpy(tag, sent.front().data() + 4, 4);
    auto tsn = dataTsn(sent.front());
    if (!tsn) return false;
    peerTsn = *tsn + 1;
    under.handle_packet(sent.front());
    // Two of its own stay unacknowledged, for the acks and FORWARD-TSNs of the input.
    if (under.send(2, 53, Bytes(100, 'a'), {}) != Sctp::SendResult::taken ||
        under.send(3, 53, Bytes(100, 'b'), {true, 0}) != Sctp::SendResult::taken)
      return false;
    std::optional<uint32_t> first;
    for (const auto& p : under.take_packets())
      if (!first) first = dataTsn(p);
    under.take_events();
    peer.take_events();
    if (!first) return false;
    ownTsn = *first;
    return true;
  }

  // Ports, tag, numbers and checksum as the association expects them.
  void fixUp(Bytes& packet) const {
    if (packet.size() < 12) return;
    uint8_t* p = packet.data();
    p[0] = p[2] = uint8_t(Sctp::kPort >> 8);
    p[1] = p[3] = uint8_t(Sctp::kPort & 0xff);
    std::memcpy(p + 4, tag, 4);
    for (size_t at = 12; at + 4 <= packet.size();) {
      uint8_t type = p[at];
      size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
      if (length < 4) break;
      size_t end = std::min(packet.size(), at + length);
      auto relative = [&](size_t offset, uint32_t base) {
        if (at + offset + 4 <= end) put32(p + at + offset, base + get32(p + at + offset));
      };
      if (type == 0 || type == 64) relative(4, peerTsn);   // DATA, I-DATA
      else if (type == 3) relative(4, ownTsn - 1);         // SACK
      else if (type == 192 || type == 194) relative(4, peerTsn - 1);  // FORWARD-TSN, I-FORWARD-TSN
      at += (length + 3) & ~size_t(3);
    }
    std::memset(p + 8, 0, 4);
    uint32_t sum = usrsctp_crc32c(p, packet.size());
    std::memcpy(p + 8, &sum, 4);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool raw = data[0] & 1;
  {
    Association a;
    check(a.open());
    for (size_t at = 1; at + 2 <= size;) {
      size_t length = size_t(data[at]) << 8 | data[at + 1];
      at += 2;
      length = std::min(length, size - at);
      if (length == 0) {
        a.tick(0.1);
      } else {
        Bytes packet(data + at, data + at + length);
        if (!raw) a.fixUp(packet);
        a.under.handle_packet(packet);
      }
      at += length;
      // The association answers, and may send its own again: bounded.
      check(a.under.take_packets().size() < 1000);
      a.peer.take_packets();
      for (const auto& e : a.under.take_events()) {
        if (e.kind == Sctp::Event::Kind::message) check(e.data.size() <= kMaxReceive);
      }
    }
  }
  // The closed associations go with the timers that free them, a few rounds of them, so that
  // an input frees what it took (libFuzzer looks for leaks in an input that does not).
  static Sctp* clockKeeper = new Sctp(Sctp::Settings{});
  for (int round = 0; round < 10; ++round) {
    clock_now += 0.05;
    clockKeeper->advance_time(clock_now);
  }
  return 0;
}
