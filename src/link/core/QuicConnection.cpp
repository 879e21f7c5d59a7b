#include "link/core/QuicConnection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/post.hpp>
#include <cstring>

#include "base/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/Log.h"

namespace kk_link::transport::quic {

namespace {

ngtcp2_tstamp nowNs() {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Priorities: TLS 1.3 only, as QUIC requires.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  gnutls_rnd(GNUTLS_RND_RANDOM, s.data(), n);
  return s;
}

ngtcp2_cid toCid(const std::string& s) {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return c;
}

struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  explicit Addr(const asio::ip::udp::endpoint& ep) {
    std::memcpy(&storage, ep.data(), ep.size());
    len = socklen_t(ep.size());
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<sockaddr*>(&storage), ngtcp2_socklen(len)}; }
};

asio::ip::udp::endpoint fromAddr(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

std::string errText(int rv) { return ngtcp2_strerror(rv); }

// The halves of one stream.
class QuicSend final : public SendHalf {
 public:
  QuicSend(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->sendError) throw error::closed(*s_->sendError);
        if (s_->finRequested) throw error::closed("stream finished");
        size_t unacked = size_t(s_->endOffset - s_->ackedOffset);
        size_t room = unacked < QuicConnection::kStreamSendCap ? QuicConnection::kStreamSendCap - unacked : 0;
        size_t take = std::min({room, bytes.size(), size_t(64 * 1024)});
        if (take > 0) {
          s_->chunks.push_back({std::string(bytes.substr(0, take)), s_->endOffset});
          s_->endOffset += take;
          bytes.remove_prefix(take);
        }
      }
      conn_->kick();
      if (!bytes.empty() && full()) co_await s_->writable.notified();
    }
  }
  asio::awaitable<void> finish() override {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->sendError) throw error::closed(*s_->sendError);
      if (s_->finRequested) throw error::closed("stream finished");
      s_->finRequested = true;
    }
    conn_->kick();
    co_return;
  }
  bool full() {
    std::lock_guard lock(s_->mutex);
    return s_->endOffset - s_->ackedOffset >= QuicConnection::kStreamSendCap && !s_->sendError;
  }
  void reset() override {
    auto c = conn_;
    int64_t id = s_->id;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->sendError) s_->sendError = "stream reset";
    }
    c->post([c, id] {
      if (c->raw() && !c->ended()) {
        ngtcp2_conn_shutdown_stream_write(c->raw(), id, 1);
        c->flush();
      }
    });
  }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> s_;
};

class QuicRecv final : public RecvHalf {
 public:
  QuicRecv(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<std::optional<size_t>> read(std::span<char> buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lock(s_->mutex);
        while (!s_->rx.empty() && n < buf.size()) {
          auto& front = s_->rx.front();
          size_t take = std::min(buf.size() - n, front.size() - s_->rxFront);
          std::memcpy(buf.data() + n, front.data() + s_->rxFront, take);
          n += take;
          s_->rxFront += take;
          if (s_->rxFront == front.size()) {
            s_->rx.pop_front();
            s_->rxFront = 0;
          }
        }
        if (n == 0) {
          if (s_->rxError) throw error::closed(*s_->rxError);
          if (s_->rxFin) co_return std::nullopt;
        }
      }
      if (n > 0) {
        conn_->credit(s_->id, n);
        co_return n;
      }
      co_await s_->readable.notified();
    }
  }
  asio::awaitable<void> read_exact(std::span<char> buf) override {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await read(buf.subspan(got));
      if (!n) throw error::closed("stream ended early");
      got += *n;
    }
  }
  void stop() override { shutdownRead(); }
  void cancel() override { shutdownRead(); }

 private:
  void shutdownRead() {
    auto c = conn_;
    int64_t id = s_->id;
    c->post([c, id] {
      if (c->raw() && !c->ended()) {
        ngtcp2_conn_shutdown_stream_read(c->raw(), id, 0);
        c->flush();
      }
    });
  }
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> s_;
};

// The transport's controller as MediaCc sees it: ngtcp2 keeps BBRv2 inside, so this view
// reads its window and pacing rate from the connection's statistics.
class NgtcpBulk final : public cc::BulkController {
 public:
  explicit NgtcpBulk(const QuicConnection* c) : c_(c) {}
  uint64_t window() const override { return c_ ? c_->cwnd() : 0; }
  uint64_t initial_window() const override { return std::min<uint64_t>(10 * 1200, std::max<uint64_t>(2 * 1200, 14720)); }
  cc::CcMetrics metrics() const override {
    cc::CcMetrics m;
    m.window = window();
    if (c_ && c_->pacing_bps()) m.pacingBps = c_->pacing_bps();
    return m;
  }
  std::unique_ptr<cc::BulkController> clone() const override { return std::make_unique<NgtcpBulk>(c_); }
  std::string debug() const override { return "ngtcp2 BBRv2"; }

 private:
  const QuicConnection* c_;
};

}  // namespace

// ngtcp2 and GnuTLS call back into the connection through these.
struct Callbacks {
  static QuicConnection* self(void* user) { return static_cast<QuicConnection*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* c = self(user);
    std::string id = randomBytes(cidlen);
    std::memcpy(cid->data, id.data(), cidlen);
    cid->datalen = cidlen;
    const auto& secret = c->engine_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reinterpret_cast<const uint8_t*>(secret.data()),
                                                     secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->cids_.push_back(id);
    c->engine_->add_cid(id, std::static_pointer_cast<QuicConnection>(c->shared_from_this()));
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = self(user);
    std::string id(reinterpret_cast<const char*>(cid->data), cid->datalen);
    std::erase(c->cids_, id);
    c->engine_->remove_cid(id);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    c->handshakeDone_ = true;
    c->updateCaches();
    if (c->server_) {
      auto conn = std::static_pointer_cast<QuicConnection>(c->shared_from_this());
      // The peer is known now: place it in its pool.
      if (c->permit_) {
        auto src = c->engine_->config().guard && c->arrivalAddress_
                       ? c->engine_->config().guard->source_of(*c->arrivalAddress_)
                       : guard::Source::none();
        if (auto refusal = c->permit_->handshake_done(guard::Pool::Direct, src)) {
          log::log(log::LogLevel::info, std::string("link: refused after handshake: ") + guard::name(*refusal));
          c->post([conn] { conn->close(session::CloseCode::busy, "busy"); });
          return 0;
        }
      }
      c->engine_->deliver_incoming({conn, std::move(c->permit_), c->arrivalAddress_});
    }
    c->handshake_.set(std::nullopt);
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*) {
    auto s = self(user)->stream(id);
    {
      std::lock_guard lock(s->mutex);
      if (len) s->rx.emplace_back(reinterpret_cast<const char*>(data), len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rxFin = true;
    }
    s->readable.notify_one();
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    {
      std::lock_guard lock(s.mutex);
      s.ackedOffset = std::max(s.ackedOffset, offset + len);
      while (!s.chunks.empty() && s.chunks.front().offset + s.chunks.front().data.size() <= s.ackedOffset)
        s.chunks.pop_front();
    }
    s.writable.notify_one();
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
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

  static void failStream(QuicConnection* c, int64_t id, std::optional<std::string> rx, std::optional<std::string> tx) {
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

  static int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void*) {
    auto* c = self(user);
    failStream(c, id, "stream closed (error code " + std::to_string(code) + ")", "stream closed");
    c->streams_.erase(id);
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    failStream(self(user), id, "stream reset by peer (error code " + std::to_string(code) + ")", std::nullopt);
    return 0;
  }

  static int stopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    failStream(self(user), id, std::nullopt, "stream stopped by peer (error code " + std::to_string(code) + ")");
    return 0;
  }

  static int extendBidi(ngtcp2_conn*, uint64_t, void* user) {
    self(user)->tryOpens();
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    auto* c = self(user);
    {
      std::lock_guard lock(c->mutex_);
      c->dgramIn_.emplace_back(reinterpret_cast<const char*>(data), len);
      c->dgramInBytes_ += len;
      // The receive buffer keeps the newest datagrams.
      size_t cap = c->engine_->config().transport.datagramReceiveBuffer;
      while (c->dgramInBytes_ > cap && c->dgramIn_.size() > 1) {
        c->dgramInBytes_ -= c->dgramIn_.front().size();
        c->dgramIn_.pop_front();
      }
    }
    c->dgramWake_.notify_one();
    return 0;
  }

  static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    Ended e;
    e.reason = Ended::Reason::reset;
    self(user)->end(e);
    return 0;
  }

  static void qlog(void* user, uint32_t, const void* data, size_t len) {
    // ngtcp2 0.12 reports lost packets only through its qlog events.
    std::string_view text(static_cast<const char*>(data), len);
    uint64_t n = 0;
    for (size_t p = text.find("packet_lost"); p != std::string_view::npos; p = text.find("packet_lost", p + 1)) ++n;
    if (n) self(user)->count_lost(n);
  }

  static int verify(gnutls_session_t session) {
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

  static void fill(ngtcp2_callbacks& cb, bool server) {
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
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamData;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = stopSending;
    cb.extend_max_local_streams_bidi = extendBidi;
    cb.recv_datagram = recvDatagram;
    cb.recv_stateless_reset = statelessReset;
  }

  static void settings(ngtcp2_settings& s, const Engine::Config& config, const ngtcp2_cid& odcid) {
    const TransportSettings& t = config.transport;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    s.cc_algo = config.cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR2;
    s.max_tx_udp_payload_size = QuicConnection::kMaxUdpPayload;
    s.handshake_timeout = uint64_t(std::chrono::nanoseconds(t.handshakeTimeout).count());
    s.qlog.odcid = odcid;
    s.qlog.write = qlog;
  }

  static void params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = t.peerBidiStreams;
    p.initial_max_streams_uni = t.peerUniStreams;
    p.initial_max_data = 16 * 1024 * 1024;
    p.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
    p.initial_max_stream_data_bidi_remote = 4 * 1024 * 1024;
    p.initial_max_stream_data_uni = 0;
    p.max_idle_timeout = uint64_t(std::chrono::nanoseconds(t.idleTimeout).count());
    p.max_datagram_frame_size = 65535;
  }
};

QuicConnection::QuicConnection(std::shared_ptr<Engine> engine, bool server, cc::TargetBitrate target)
    : engine_(std::move(engine)),
      server_(server),
      timer_(engine_->io()),
      cc_(std::move(target), 1200, std::make_unique<NgtcpBulk>(this)) {
  ref_.get_conn = Callbacks::getConn;
  ref_.user_data = this;
}

QuicConnection::~QuicConnection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void QuicConnection::setupTls() {
  int rc = gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                                  GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) throw error::LinkError(error::ErrorKind::Connect, gnutls_strerror(rc));
  gnutls_priority_set_direct(tls_, kPriority, nullptr);
  if (server_) ngtcp2_crypto_gnutls_configure_server_session(tls_);
  else ngtcp2_crypto_gnutls_configure_client_session(tls_);
  gnutls_session_set_ptr(tls_, &ref_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, engine_->identity().credentials());
  gnutls_session_set_verify_function(tls_, Callbacks::verify);
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), unsigned(std::strlen(kAlpn))};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

std::shared_ptr<QuicConnection> QuicConnection::make_client(const std::shared_ptr<Engine>& engine,
                                                            const asio::ip::udp::endpoint& local,
                                                            const asio::ip::udp::endpoint& remote,
                                                            std::string expectedKey, cc::TargetBitrate target) {
  auto c = std::shared_ptr<QuicConnection>(new QuicConnection(engine, false, std::move(target)));
  c->expectedKey_ = std::move(expectedKey);
  c->local_ = local;
  c->remote_ = remote;
  std::string scid = randomBytes(kCidLen), dcid = randomBytes(kCidLen);
  ngtcp2_cid s = toCid(scid), d = toCid(dcid);
  Addr la(local), ra(remote);
  ngtcp2_path path{la.addr(), ra.addr(), nullptr};
  ngtcp2_callbacks cb;
  Callbacks::fill(cb, false);
  ngtcp2_settings settings;
  Callbacks::settings(settings, engine->config(), d);
  ngtcp2_transport_params params;
  Callbacks::params(params, engine->config().transport);
  int rv = ngtcp2_conn_client_new(&c->conn_, &d, &s, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) throw error::LinkError(error::ErrorKind::Connect, errText(rv));
  c->setupTls();
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, uint64_t(std::chrono::nanoseconds(engine->config().transport.keepAlive).count()));
  c->cids_.push_back(scid);
  engine->add_cid(scid, c);
  return c;
}

std::shared_ptr<QuicConnection> QuicConnection::make_server(const std::shared_ptr<Engine>& engine,
                                                            const asio::ip::udp::endpoint& local,
                                                            const asio::ip::udp::endpoint& remote,
                                                            const ngtcp2_pkt_hd& hd, guard::PermitPtr permit) {
  auto c = std::shared_ptr<QuicConnection>(
      new QuicConnection(engine, true, cc::TargetBitrate::make(engine->config().startBitrate)));
  c->local_ = local;
  c->remote_ = remote;
  c->permit_ = std::move(permit);
  c->arrivalAddress_ = remote.address();
  std::string scid = randomBytes(kCidLen);
  ngtcp2_cid s = toCid(scid);
  Addr la(local), ra(remote);
  ngtcp2_path path{la.addr(), ra.addr(), nullptr};
  ngtcp2_callbacks cb;
  Callbacks::fill(cb, true);
  ngtcp2_settings settings;
  Callbacks::settings(settings, engine->config(), hd.dcid);
  ngtcp2_transport_params params;
  Callbacks::params(params, engine->config().transport);
  params.original_dcid = hd.dcid;
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &s, &path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) throw error::LinkError(error::ErrorKind::Connect, errText(rv));
  c->setupTls();
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, uint64_t(std::chrono::nanoseconds(engine->config().transport.keepAlive).count()));
  c->cids_.push_back(scid);
  engine->add_cid(scid, c);
  // Retransmitted Initials still carry the id the client chose.
  std::string original(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  c->cids_.push_back(original);
  engine->add_cid(original, c);
  return c;
}

void QuicConnection::post(std::function<void()> f) {
  if (engine_->stopped()) return;
  asio::post(engine_->io(), std::move(f));
}

void QuicConnection::kick() {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  post([self] { self->flush(); });
}

void QuicConnection::credit(int64_t stream, size_t n) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  post([self, stream, n] {
    if (!self->conn_ || self->ended()) return;
    ngtcp2_conn_extend_max_stream_offset(self->conn_, stream, n);
    ngtcp2_conn_extend_max_offset(self->conn_, n);
    self->flush();
  });
}

std::shared_ptr<StreamState> QuicConnection::stream(int64_t id) {
  auto& s = streams_[id];
  if (!s) s = std::make_shared<StreamState>(id);
  return s;
}

Stream QuicConnection::makeHalves(const std::shared_ptr<StreamState>& s) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  return Stream{std::make_unique<QuicSend>(self, s), std::make_unique<QuicRecv>(self, s)};
}

void QuicConnection::updateCaches() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX) rttNs_ = int64_t(st.smoothed_rtt);
  cwnd_ = st.cwnd;
  pacingBps_ = uint64_t(st.pacing_rate * 8e9);
  // Each new round-trip sample reaches the media controller, which keeps the media window and
  // the round-trip floor the media side reads.
  if (st.first_rtt_sample_ts != UINT64_MAX && st.latest_rtt != lastRttSample_) {
    lastRttSample_ = st.latest_rtt;
    auto now = std::chrono::nanoseconds(nowNs());
    cc_.on_ack(now, now - std::chrono::nanoseconds(st.latest_rtt), 0, false,
               {std::chrono::nanoseconds(st.smoothed_rtt), std::chrono::nanoseconds(st.latest_rtt)});
  }
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  size_t max = 0;
  if (handshakeDone_ && remote && remote->max_datagram_frame_size > 0) {
    // Short header (1 + id + 4-byte packet number) + AEAD tag + DATAGRAM frame type and length.
    size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    size_t overhead = 1 + kCidLen + 4 + 16 + 1 + 2;
    max = payload > overhead ? payload - overhead : 0;
    max = std::min<size_t>(max, remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0);
  }
  maxDatagram_ = max;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  if (p && p->remote.addrlen) {
    std::lock_guard lock(mutex_);
    remote_ = fromAddr(p->remote);
  }
}

void QuicConnection::on_packet(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from,
                               const uint8_t* data, size_t len) {
  count_received(len);
  if (ended()) {
    if (closingSent_) resend_close(from);
    return;
  }
  Addr la(local), ra(from);
  ngtcp2_path path{la.addr(), ra.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, nowNs());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      Ended e;
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        e.reason = Ended::Reason::applicationClosed;
        e.code = ccerr.error_code;
        e.reasonBytes.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      } else {
        e.reason = Ended::Reason::connectionClosed;
        e.description = "closed by peer: transport error " + std::to_string(ccerr.error_code);
        if (ccerr.reasonlen) e.description += " (" + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen) + ")";
      }
      end(e);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      Ended e;
      e.reason = Ended::Reason::transportError;
      e.description = "connection dropped";
      end(e);
      return;
    }
    fatal(rv);
    return;
  }
  updateCaches();
  flush();
}

void QuicConnection::fatal(int liberr) {
  if (ended()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  std::string text = verifyError_.empty() ? errText(liberr) : verifyError_;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (verifyError_.empty()) text = std::string("TLS handshake failed: ") + gnutls_alert_get_name(gnutls_alert_description_t(alert));
  }
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, nowNs());
  if (n > 0) {
    closePacket_.assign(reinterpret_cast<char*>(buf), size_t(n));
    closingSent_ = true;
    engine_->send_packet(fromAddr(ps.path.remote), buf, size_t(n));
    count_sent(size_t(n));
  }
  Ended e;
  e.reason = Ended::Reason::transportError;
  e.description = text;
  end(e);
}

void QuicConnection::resend_close(const asio::ip::udp::endpoint& to) {
  if (closePacket_.empty()) return;
  engine_->send_packet(to, reinterpret_cast<const uint8_t*>(closePacket_.data()), closePacket_.size());
}

void QuicConnection::flush() {
  if (!conn_ || ended()) return;
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = nowNs();
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t limit = std::clamp<size_t>(quantum / 1200, 1, 64);
  std::vector<std::shared_ptr<StreamState>> work;
  for (auto& [id, s] : streams_) {
    std::lock_guard lock(s->mutex);
    if (s->hasUnsent() && !s->sendError) work.push_back(s);
  }
  size_t idx = 0, packets = 0;
  bool datagramsBlocked = false;
  for (;;) {
    ngtcp2_ssize nwrite;
    ngtcp2_ssize ndatalen = -1;
    bool isDgram = false;
    int accepted = 0;
    std::string dgram;
    StreamState* s = nullptr;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    ngtcp2_vec vecs[8];
    size_t nvec = 0;
    uint64_t vecBytes = 0;
    if (idx < work.size()) {
      s = work[idx].get();
      std::lock_guard lock(s->mutex);
      for (auto& ch : s->chunks) {
        if (nvec == 8) break;
        uint64_t end = ch.offset + ch.data.size();
        if (end <= s->sentOffset) continue;
        size_t from = size_t(std::max(ch.offset, s->sentOffset) - ch.offset);
        vecs[nvec].base = reinterpret_cast<uint8_t*>(ch.data.data()) + from;
        vecs[nvec].len = ch.data.size() - from;
        vecBytes += vecs[nvec].len;
        ++nvec;
      }
      if (s->finRequested && !s->finSent && s->sentOffset + vecBytes == s->endOffset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    } else if (!datagramsBlocked) {
      std::lock_guard lock(mutex_);
      if (!dgramOut_.empty()) {
        dgram = dgramOut_.front();
        isDgram = true;
      }
    }
    if (isDgram) {
      ngtcp2_vec dv{reinterpret_cast<uint8_t*>(dgram.data()), dgram.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, nextDatagramId_++, &dv, 1, ts);
    } else {
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, s ? flags : 0,
                                         s ? s->id : -1, nvec ? vecs : nullptr, nvec, ts);
    }
    auto account = [&] {
      if (isDgram) {
        if (accepted) {
          std::lock_guard lock(mutex_);
          if (!dgramOut_.empty()) {
            dgramOutBytes_ -= dgramOut_.front().size();
            dgramOut_.pop_front();
          }
        }
        return;
      }
      if (s && ndatalen >= 0) {
        std::lock_guard lock(s->mutex);
        s->sentOffset += uint64_t(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && uint64_t(ndatalen) == vecBytes) s->finSent = true;
        if (!s->hasUnsent()) ++idx;
      }
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        ++idx;
        continue;
      }
      if (isDgram && nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        // Larger than the peer takes now (the path shrank): drop it.
        std::lock_guard lock(mutex_);
        if (!dgramOut_.empty()) {
          dgramOutBytes_ -= dgramOut_.front().size();
          dgramOut_.pop_front();
        }
        continue;
      }
      fatal(int(nwrite));
      return;
    }
    account();
    if (nwrite == 0) {
      if (s) {
        // Congestion or flow control: nothing more fits now.
        break;
      }
      if (isDgram) {
        if (!accepted) datagramsBlocked = true;
        if (datagramsBlocked) break;
        continue;
      }
      break;
    }
    engine_->send_packet(fromAddr(ps.path.remote), buf, size_t(nwrite));
    count_sent(size_t(nwrite));
    if (++packets >= limit) {
      kick();
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

void QuicConnection::armTimer() {
  if (!conn_ || ended()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  timer_.async_wait([self](std::error_code ec) {
    if (ec || !self->conn_ || self->ended()) return;
    int rv = ngtcp2_conn_handle_expiry(self->conn_, nowNs());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Ended e;
      e.reason = Ended::Reason::timedOut;
      self->end(e);
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      Ended e;
      e.reason = Ended::Reason::timedOut;
      self->end(e);
      return;
    }
    if (rv != 0) {
      self->fatal(rv);
      return;
    }
    self->updateCaches();
    self->flush();
  });
}

void QuicConnection::end(Ended e) {
  if (closedFlag_.load()) return;
  timer_.cancel();
  std::string why = e.info(recorded_close()).describe();
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->rxError && !s->rxFin) s->rxError = "connection lost: " + why;
      if (!s->sendError) s->sendError = "connection lost: " + why;
    }
    s->readable.notify_one();
    s->writable.notify_one();
  }
  for (auto& p : pendingOpens_) p->set(nullptr);
  pendingOpens_.clear();
  closedFlag_ = true;
  ended_.set(e);
  dgramWake_.notify_one();
  acceptWake_.notify_one();
  std::string failure = e.reason == Ended::Reason::transportError || e.reason == Ended::Reason::connectionClosed
                            ? e.description
                            : why;
  if (!verifyError_.empty()) failure = verifyError_;
  handshake_.set(failure);
  permit_.reset();
  // Ids stay mapped for a while so that late packets get the close again; the engine drops
  // them when the connection is released.
  std::weak_ptr<QuicConnection> weak = std::static_pointer_cast<QuicConnection>(shared_from_this());
  auto linger = std::make_shared<asio::steady_timer>(engine_->io(), std::chrono::seconds(closingSent_ ? 3 : 0));
  linger->async_wait([weak, linger](std::error_code) {
    auto self = weak.lock();
    if (!self || self->engine_->stopped()) return;
    for (auto& id : std::vector<std::string>(self->cids_)) self->engine_->remove_cid(id);
  });
}

asio::awaitable<Stream> QuicConnection::open_bi() {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  auto result = std::make_shared<sync::OneShot<std::shared_ptr<StreamState>>>();
  if (is_closed() || engine_->stopped()) throw error::closed(ended_.get() ? ended_.get()->info(recorded_close()).describe() : "connection ended");
  post([self, result] {
    if (self->ended()) {
      result->set(nullptr);
      return;
    }
    self->pendingOpens_.push_back(result);
    self->tryOpens();
  });
  auto s = co_await result->wait();
  if (!s) throw error::closed(ended_.get() ? ended_.get()->info(recorded_close()).describe() : "connection ended");
  co_return makeHalves(s);
}

void QuicConnection::tryOpens() {
  while (!pendingOpens_.empty()) {
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto p = pendingOpens_.front();
    pendingOpens_.pop_front();
    p->set(rv == 0 ? stream(id) : nullptr);
  }
}

asio::awaitable<std::optional<Stream>> QuicConnection::accept_bi() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!acceptQueue_.empty()) {
        Stream s = std::move(acceptQueue_.front());
        acceptQueue_.pop_front();
        co_return s;
      }
    }
    if (is_closed()) {
      acceptWake_.notify_one();
      co_return std::nullopt;
    }
    co_await acceptWake_.notified();
  }
}

std::optional<std::string> QuicConnection::send_datagram(std::string_view d) {
  if (is_closed()) return std::string("connection lost");
  size_t max = maxDatagram_.load();
  if (max == 0) return std::string("datagrams are not supported by the peer");
  if (d.size() > max) return "datagram of " + std::to_string(d.size()) + " bytes is over " + std::to_string(max);
  {
    std::lock_guard lock(mutex_);
    dgramOut_.emplace_back(d);
    dgramOutBytes_ += d.size();
    // Drop-oldest: a queue over its budget gives up its oldest datagrams, never the new one.
    size_t cap = engine_->config().transport.datagramSendBuffer;
    while (dgramOutBytes_ > cap && dgramOut_.size() > 1) {
      dgramOutBytes_ -= dgramOut_.front().size();
      dgramOut_.pop_front();
    }
  }
  kick();
  return std::nullopt;
}

size_t QuicConnection::datagram_send_room() const {
  std::lock_guard lock(mutex_);
  size_t cap = engine_->config().transport.datagramSendBuffer;
  return dgramOutBytes_ < cap ? cap - dgramOutBytes_ : 0;
}

asio::awaitable<std::optional<Bytes>> QuicConnection::read_datagram() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!dgramIn_.empty()) {
        Bytes d = std::move(dgramIn_.front());
        dgramIn_.pop_front();
        dgramInBytes_ -= d.size();
        co_return d;
      }
    }
    if (is_closed()) {
      dgramWake_.notify_one();
      co_return std::nullopt;
    }
    co_await dgramWake_.notified();
  }
}

std::optional<std::chrono::nanoseconds> QuicConnection::rtt() const {
  int64_t v = rttNs_.load();
  if (v < 0) return std::nullopt;
  return std::chrono::nanoseconds(v);
}

path::PathInfo QuicConnection::path(const std::set<std::string>& knownDirect) const {
  std::lock_guard lock(mutex_);
  return path::classify(path::PathAddr{std::nullopt, remote_.address(), remote_.port()}, knownDirect);
}

std::string QuicConnection::remote_id() const {
  std::lock_guard lock(mutex_);
  std::string key = remoteKey_.empty() ? expectedKey_ : remoteKey_;
  if (key.size() != 32) key.assign(32, '\0');
  return kelo::hexEncode(key);
}

void QuicConnection::close(session::CloseCode code, std::string_view reason) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  std::string why(reason);
  {
    std::lock_guard lock(mutex_);
    if (!recorded_ && !ended()) recorded_ = session::CloseInfo{code, why, false};
  }
  // The connection is over for its users at once; the endpoint thread sends the close.
  closeRequested_ = true;
  auto doClose = [self, code, why] {
    if (!self->conn_ || self->ended()) return;
    uint64_t number = code.number() >= (uint64_t(1) << 62) ? 0 : code.number();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, number, reinterpret_cast<const uint8_t*>(why.data()),
                                                         why.size());
    uint8_t buf[kMaxUdpPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(self->conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, nowNs());
    if (n > 0) {
      self->closePacket_.assign(reinterpret_cast<char*>(buf), size_t(n));
      self->closingSent_ = true;
      self->engine_->send_packet(fromAddr(ps.path.remote), buf, size_t(n));
      self->count_sent(size_t(n));
    }
    Ended e;
    e.reason = Ended::Reason::locallyClosed;
    self->end(e);
  };
  if (engine_->stopped()) return;
  post(doClose);
}

asio::awaitable<Ended> QuicConnection::closed() {
  auto rx = ended_.subscribe();
  auto v = co_await rx.wait_for([](const std::optional<Ended>& e) { return e.has_value(); });
  co_return v && *v ? **v : Ended{};
}

ConnCounters QuicConnection::counters() const { return {bytesSent_.load(), bytesReceived_.load(), packetsLost_.load()}; }

std::optional<session::CloseInfo> QuicConnection::recorded_close() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace kk_link::transport::quic
