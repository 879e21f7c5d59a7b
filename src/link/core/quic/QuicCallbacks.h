#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <string>

#include "link/core/quic/QuicLane.h"

namespace kk_link::transport::quic {

class QuicConnection;

inline ngtcp2_tstamp nowNs() {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Priorities: TLS 1.3 only, as QUIC requires.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

inline std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  gnutls_rnd(GNUTLS_RND_RANDOM, s.data(), n);
  return s;
}

// ngtcp2 and GnuTLS call back into the connection through these.
struct Callbacks {
  static QuicConnection* self(void* user);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int handshakeCompleted(ngtcp2_conn*, void* user);
  static int handshakeConfirmed(ngtcp2_conn*, void* user);
  static int pathValidation(ngtcp2_conn*, uint32_t flags, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                            void* user);
  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*);
  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
  static int streamOpen(ngtcp2_conn*, int64_t id, void* user);
  static void failStream(QuicConnection* c, int64_t id, std::optional<std::string> rx, std::optional<std::string> tx);
  static int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void*);
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*);
  static int extendBidi(ngtcp2_conn*, uint64_t, void* user);
  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user);
  static int lostDatagram(ngtcp2_conn*, uint64_t, void* user);
  static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int verify(gnutls_session_t session);
  static void fill(ngtcp2_callbacks& cb, bool server);
  static void settings(ngtcp2_settings& s, const TransportSettings& t, bool cubic);
  static void params(ngtcp2_transport_params& p, const TransportSettings& t);
};

}  // namespace kk_link::transport::quic
