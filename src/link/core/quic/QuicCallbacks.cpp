#include "link/core/quic/QuicCallbacks.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link/core/Log.h"
#include "link/core/quic/QuicConnection.h"

namespace kk_link::transport::quic {

QuicConnection* Callbacks::self(void* user) { return static_cast<QuicConnection*>(user); }

ngtcp2_conn* Callbacks::getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; }

void Callbacks::rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int Callbacks::newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = self(user);
  std::string id = c->lane_->new_cid(cidlen);
  std::memcpy(cid->data, id.data(), cidlen);
  cid->datalen = cidlen;
  const auto& secret = c->lane_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reinterpret_cast<const uint8_t*>(secret.data()),
                                                   secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->cids_.push_back(id);
  c->lane_->add_cid(id, std::static_pointer_cast<QuicConnection>(c->shared_from_this()));
  return 0;
}

int Callbacks::removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = self(user);
  std::string id(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c->cids_, id);
  c->lane_->remove_cid(id);
  return 0;
}

int Callbacks::handshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = self(user);
  c->handshakeDone_ = true;
  c->updateCaches();
  c->handshake_.set(std::nullopt);
  return 0;
}

int Callbacks::handshakeConfirmed(ngtcp2_conn*, void* user) {
  auto* c = self(user);
  c->confirmed_ = true;
  c->runMovable();
  return 0;
}

int Callbacks::pathValidation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                              void* user) {
  self(user)->on_path_validation(*path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  return 0;
}

int Callbacks::recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*) {
  auto* c = self(user);
  auto s = c->stream(id);
  {
    std::lock_guard lock(s->mutex);
    if (len) s->rx.emplace_back(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rxFin = true;
  }
  // The reader wakes once for all the packets of this arrival batch.
  if (!s->wakePending) {
    s->wakePending = true;
    c->readable_.push_back(s);
  }
  return 0;
}

int Callbacks::ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto& s = *it->second;
  bool wake;
  {
    std::lock_guard lock(s.mutex);
    s.ackedOffset = std::max(s.ackedOffset, offset + len);
    while (!s.chunks.empty() && s.chunks.front().offset + s.chunks.front().data.size() <= s.ackedOffset)
      s.chunks.pop_front();
    // A writer refills in large steps: woken once half its room is free, or when all is
    // acknowledged (for `delivered`).
    wake = s.endOffset - s.ackedOffset <= QuicConnection::kStreamSendCap / 2;
  }
  if (wake) s.writable.notify_one();
  return 0;
}

int Callbacks::streamOpen(ngtcp2_conn*, int64_t id, void* user) {
  auto* c = self(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = c->stream(id);
  auto halves = c->makeHalves(s);
  {
    std::lock_guard lock(c->mutex_);
    c->acceptQueue_.push_back(std::move(halves));
  }
  c->acceptWake_.notify_one();
  return 0;
}

void Callbacks::failStream(QuicConnection* c, int64_t id, std::optional<std::string> rx, std::optional<std::string> tx) {
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return;
  auto& s = *it->second;
  {
    std::lock_guard lock(s.mutex);
    if (rx && !s.rxError && !s.rxFin) s.rxError = rx;
    if (tx && !s.sendError) s.sendError = tx;
  }
  s.readable.notify_one();
  s.writable.notify_one();
}

int Callbacks::streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void*) {
  auto* c = self(user);
  failStream(c, id, "stream closed (error code " + std::to_string(code) + ")", "stream closed");
  c->lostClosed_ += ngtcp2_conn_get_stream_loss_count(c->conn_, id);
  // Both directions are done: after our end was acknowledged, or after the peer stopped
  // reading (ngtcp2 answers a STOP_SENDING by resetting our side) or reset the stream.
  if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second->mark_send_over();
  c->streams_.erase(id);
  // A closed stream of the peer's gives its place back, or every session would stop taking
  // calls after its first few dozen.
  bool remote = ((id & 1) == 1) != c->server_;
  if (remote && (id & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  return 0;
}

int Callbacks::streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  failStream(self(user), id, "stream reset by peer (error code " + std::to_string(code) + ")", std::nullopt);
  return 0;
}

int Callbacks::extendBidi(ngtcp2_conn*, uint64_t, void* user) {
  self(user)->tryOpens();
  return 0;
}

int Callbacks::recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = self(user);
  {
    std::lock_guard lock(c->mutex_);
    c->dgramIn_.emplace_back(reinterpret_cast<const char*>(data), len);
    c->dgramInBytes_ += len;
    // The receive buffer keeps the newest datagrams.
    size_t cap = c->lane_->transport().datagramReceiveBuffer;
    while (c->dgramInBytes_ > cap && c->dgramIn_.size() > 1) {
      c->dgramInBytes_ -= c->dgramIn_.front().size();
      c->dgramIn_.pop_front();
    }
  }
  c->datagramsArrived_ = true;
  return 0;
}

int Callbacks::lostDatagram(ngtcp2_conn*, uint64_t, void* user) {
  ++self(user)->lostDatagrams_;
  return 0;
}

int Callbacks::statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  Ended e;
  e.reason = Ended::Reason::reset;
  self(user)->end(e);
  return 0;
}

int Callbacks::verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<QuicConnection*>(ref->user_data);
  std::string key = TlsIdentity::peer_key(session);
  if (key.empty()) {
    c->verifyError_ = "peer has no Ed25519 certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (!c->server_ && key != c->expectedKey_) {
    c->verifyError_ = "peer's key is not the dialled endpoint id";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::lock_guard lock(c->mutex_);
  c->remoteKey_ = key;
  return 0;
}

void Callbacks::fill(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand;
  cb.get_new_connection_id = newCid;
  cb.remove_connection_id = removeCid;
  cb.handshake_completed = handshakeCompleted;
  cb.handshake_confirmed = handshakeConfirmed;
  cb.path_validation = pathValidation;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_open = streamOpen;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  // stream_stop_sending tells of this side's own stop of reading, not the peer's: left out, so
  // a local stop never fails what this side still sends (the answer to a refused request).
  cb.extend_max_local_streams_bidi = extendBidi;
  cb.recv_datagram = recvDatagram;
  cb.lost_datagram = lostDatagram;
  cb.recv_stateless_reset = statelessReset;
}

void Callbacks::settings(ngtcp2_settings& s, const TransportSettings& t, bool cubic) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowNs();
  s.cc_algo = cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR2;
  s.max_tx_udp_payload_size = QuicConnection::kMaxUdpPayload;
  s.handshake_timeout = uint64_t(std::chrono::nanoseconds(t.handshakeTimeout).count());
  // A server that follows its client to a new path then checks the old one (RFC 9000, 9.3.3),
  // and the client, no longer there, ignores those challenges; while that check lasts the
  // server ignores the client's return to the old path, so a client that falls back from a
  // broken punched path to the relay was not followed for up to 9 s, its media stopped. The
  // check lasts three of the initial round trip's PTOs, probed at doubling waits: about 3 s
  // (often 9 s, its end noticed only at a later probe) with the default 333 ms, 2.1 s with
  // 100 ms — always less than the three unanswered pings a fall-back takes. The guess
  // otherwise only times the handshake's first retransmission.
  s.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  // No debug log and no qlog: ngtcp2 formats every packet's events for them. Losses come from
  // the loss callbacks and counts, persistent congestion from the connection's statistics.
}

void Callbacks::params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t.peerBidiStreams;
  p.initial_max_streams_uni = t.peerUniStreams;
  p.initial_max_data = 16 * 1024 * 1024;
  p.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
  p.initial_max_stream_data_bidi_remote = 4 * 1024 * 1024;
  p.initial_max_stream_data_uni = 0;
  p.max_idle_timeout = uint64_t(std::chrono::nanoseconds(t.idleTimeout).count());
  p.max_datagram_frame_size = 65535;
  // Each move to a new path takes a fresh connection id of the peer's: with the default two
  // (one in use, one spare) a server that followed its client to a punched path has none
  // left until its retirement of the old one has come back as a new one, and ignores the
  // client's move back to the relay, path challenge and all.
  p.active_connection_id_limit = 8;
}

}  // namespace kk_link::transport::quic
