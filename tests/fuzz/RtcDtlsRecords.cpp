// DTLS datagrams as a peer that passed the ICE checks sends them: the records and handshake
// messages that reach OpenSSL's parsers before any key is agreed, through the connection's DTLS
// glue. Once a session is up its records are sealed: a changed byte only fails its tag, so the
// established case is one mode of the three, not the point (SCTP above it has a target of its
// own, RtcSctpPackets, below the seal).
//
// The first byte chooses whom the datagrams meet: mode 0 a fresh client that sent its
// ClientHello (the service's role, the phone's offer making it the DTLS client), mode 1 a fresh
// server, mode 2 the server of a session that completed its handshake with a client of our own.
// The rest are records: a two-byte big-endian length and that many bytes, one datagram each.
// Certificates are made once. Promises: nothing crashes; every datagram sent fits the MTU;
// application data comes out only of a connected session; a failed session sends and takes
// nothing more.
#include "Promise.h"
#include "link/core/rtc/Dtls.h"

#include <memory>

using namespace kk_link::rtc;

namespace {

struct Certificates {
  std::shared_ptr<const Certificate> own = Certificate::generate();
  std::shared_ptr<const Certificate> peer = Certificate::generate();
};

const Certificates& certificates() {
  static const Certificates* c = new Certificates;
  return *c;
}

// A server whose handshake with a client of ours is done; made again when an input ended it.
Dtls& established() {
  static std::unique_ptr<Dtls> server, client;
  if (server && server->connected() && !server->failure() && !server->closed()) return *server;
  const Certificates& c = certificates();
  server = std::make_unique<Dtls>(c.own, DtlsRole::server, c.peer->fingerprint());
  client = std::make_unique<Dtls>(c.peer, DtlsRole::client, c.own->fingerprint());
  client->start();
  for (int round = 0; round < 20; ++round) {
    auto toServer = client->take_datagrams();
    auto toClient = server->take_datagrams();
    if (toServer.empty() && toClient.empty()) break;
    for (auto& d : toServer) server->handle_datagram(d);
    for (auto& d : toClient) client->handle_datagram(d);
  }
  check(server->connected() && client->connected());
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Certificates& c = certificates();
  std::unique_ptr<Dtls> fresh;
  Dtls* dtls;
  switch (data[0] % 3) {
    case 0:
      fresh = std::make_unique<Dtls>(c.own, DtlsRole::client, c.peer->fingerprint());
      fresh->start();
      dtls = fresh.get();
      break;
    case 1:
      fresh = std::make_unique<Dtls>(c.own, DtlsRole::server, c.peer->fingerprint());
      dtls = fresh.get();
      break;
    default:
      dtls = &established();
      break;
  }
  dtls->take_datagrams();
  for (size_t at = 1; at + 2 <= size;) {
    size_t length = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    bool failedBefore = dtls->failure().has_value();
    dtls->handle_datagram(ByteView(data + at, length));
    at += length;
    auto sent = dtls->take_datagrams();
    auto received = dtls->take_received();
    for (const auto& d : sent) check(d.size() <= size_t(Dtls::kMtu));
    check(received.empty() || dtls->connected());
    if (failedBefore) check(sent.empty() && received.empty());
  }
  return 0;
}
