#include "link/core/quic/QuicConnection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/post.hpp>
#include <cstring>
#include <future>

#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/Adopt.h"
#include "link/core/quic/QuicCallbacks.h"
#include "link/core/quic/QuicStream.h"

namespace kk_link::transport::quic {

namespace {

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

uint64_t QuicConnection::nextSerial() {
  static std::atomic<uint64_t> made{0};
  return ++made;
}

QuicConnection::QuicConnection(std::shared_ptr<QuicLane> lane, bool server, cc::TargetBitrate target)
    : lane_(std::move(lane)),
      server_(server),
      timer_(lane_->io()),
      cc_(std::move(target), 1200, std::make_unique<NgtcpBulk>(this)) {
  ref_.get_conn = Callbacks::getConn;
  ref_.user_data = this;
}

QuicConnection::~QuicConnection() {
  leaveLane();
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
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, lane_->identity().credentials());
  gnutls_session_set_verify_function(tls_, Callbacks::verify);
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), unsigned(std::strlen(kAlpn))};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

void QuicConnection::leaveLane() {
  if (counted_.exchange(false)) lane_->leave();
}

std::shared_ptr<QuicConnection> QuicConnection::make_client(std::shared_ptr<QuicLane> lane,
                                                            const asio::ip::udp::endpoint& local,
                                                            const asio::ip::udp::endpoint& remote,
                                                            std::string expectedKey, cc::TargetBitrate target) {
  QuicLane& on = *lane;
  auto c = std::shared_ptr<QuicConnection>(new QuicConnection(std::move(lane), false, std::move(target)));
  c->expectedKey_ = std::move(expectedKey);
  c->local_ = local;
  c->remote_ = remote;
  std::string scid = on.new_cid(kCidLen), dcid = randomBytes(kCidLen);
  ngtcp2_cid s = toCid(scid), d = toCid(dcid);
  Addr la(local), ra(remote);
  ngtcp2_path path{la.addr(), ra.addr(), nullptr};
  ngtcp2_callbacks cb;
  Callbacks::fill(cb, false);
  ngtcp2_settings settings;
  Callbacks::settings(settings, on.transport(), on.cubic());
  ngtcp2_transport_params params;
  Callbacks::params(params, on.transport());
  int rv = ngtcp2_conn_client_new(&c->conn_, &d, &s, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) throw error::LinkError(error::ErrorKind::Connect, errText(rv));
  c->setupTls();
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, uint64_t(std::chrono::nanoseconds(on.transport().keepAlive).count()));
  c->cids_.push_back(scid);
  on.add_cid(scid, c);
  return c;
}

std::shared_ptr<QuicConnection> QuicConnection::make_server(std::shared_ptr<QuicLane> lane,
                                                            const asio::ip::udp::endpoint& local,
                                                            const asio::ip::udp::endpoint& remote,
                                                            const ngtcp2_pkt_hd& hd) {
  QuicLane& on = *lane;
  auto start = cc::TargetBitrate::make(on.start_bitrate());
  auto c = std::shared_ptr<QuicConnection>(new QuicConnection(std::move(lane), true, std::move(start)));
  c->local_ = local;
  c->remote_ = remote;
  std::string scid = on.new_cid(kCidLen);
  ngtcp2_cid s = toCid(scid);
  Addr la(local), ra(remote);
  ngtcp2_path path{la.addr(), ra.addr(), nullptr};
  ngtcp2_callbacks cb;
  Callbacks::fill(cb, true);
  ngtcp2_settings settings;
  Callbacks::settings(settings, on.transport(), on.cubic());
  ngtcp2_transport_params params;
  Callbacks::params(params, on.transport());
  params.original_dcid = hd.dcid;
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &s, &path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) throw error::LinkError(error::ErrorKind::Connect, errText(rv));
  c->setupTls();
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, uint64_t(std::chrono::nanoseconds(on.transport().keepAlive).count()));
  c->cids_.push_back(scid);
  on.add_cid(scid, c);
  // Retransmitted Initials still carry the id the client chose.
  std::string original(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  c->cids_.push_back(original);
  on.add_cid(original, c);
  return c;
}

void QuicConnection::post(std::function<void()> f) {
  if (lane_->stopped()) return;
  asio::post(lane_->io(), std::move(f));
}

void QuicConnection::when_movable(std::function<void()> f) {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  post([self, f = std::move(f)]() mutable {
    if (self->movable()) self->post(std::move(f));
    else if (!self->ended()) self->onMovable_.push_back(std::move(f));
  });
}

void QuicConnection::release_moves() {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  post([self] {
    self->held_ = false;
    self->runMovable();
  });
}

void QuicConnection::runMovable() {
  if (!movable()) return;
  // Posted: they may move the connection, which ngtcp2 must not be asked from its callback.
  auto waiting = std::move(onMovable_);
  onMovable_.clear();
  for (auto& f : waiting) post(std::move(f));
}

void QuicConnection::kick() {
  // Writers kick once per write: one flush pending at a time serves them all.
  if (kickPosted_.exchange(true)) return;
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  post([self] {
    self->kickPosted_ = false;
    self->flush();
  });
}

void QuicConnection::credit(const std::shared_ptr<StreamState>& s, size_t n) {
  s->uncredited += n;
  uncredited_ += n;
  if (creditPosted_.exchange(true)) return;
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  post([self] {
    self->creditPosted_ = false;
    if (!self->conn_ || self->ended()) return;
    for (auto& [id, st] : self->streams_)
      if (uint64_t k = st->uncredited.exchange(0)) ngtcp2_conn_extend_max_stream_offset(self->conn_, id, k);
    // The connection's window counts every stream's reads, also those of streams closed since.
    if (uint64_t total = self->uncredited_.exchange(0)) ngtcp2_conn_extend_max_offset(self->conn_, total);
    self->flush();
  });
}

std::shared_ptr<StreamState> QuicConnection::stream(int64_t id) {
  auto& s = streams_[id];
  if (!s) s = std::make_shared<StreamState>(id);
  return s;
}

Stream QuicConnection::makeHalves(const std::shared_ptr<StreamState>& s) {
  return make_stream_halves(std::static_pointer_cast<QuicConnection>(shared_from_this()), s);
}

void QuicConnection::countLosses() {
  uint64_t n = lostClosed_ + lostDatagrams_;
  for (auto& [id, s] : streams_) n += ngtcp2_conn_get_stream_loss_count(conn_, id);
  packetsLost_ = n;
}

void QuicConnection::updateCaches() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  countLosses();
  // The transport forgets its round-trip samples on persistent congestion and at no other time.
  bool sampled = st.first_rtt_sample_ts != UINT64_MAX;
  if (hadRttSample_ && !sampled) on_persistent_congestion();
  hadRttSample_ = sampled;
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
    // Only this thread writes the address: it compares without the lock others read under.
    auto now = fromAddr(p->remote);
    bool moved = now != remote_;
    if (moved) {
      std::lock_guard lock(mutex_);
      remote_ = now;
    }
    // A server follows its client to a new path without validating one of its own first.
    if (moved) pathEvents_.set(pathEvents_.get() + 1);
  }
}

void QuicConnection::on_packet(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from,
                               const uint8_t* data, size_t len) {
  count_received(len);
  if (!touched_) {
    touched_ = true;
    lane_->touch(std::static_pointer_cast<QuicConnection>(shared_from_this()));
  }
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
}

void QuicConnection::after_batch() {
  touched_ = false;
  auto wake = std::move(readable_);
  readable_.clear();
  for (auto& s : wake) {
    s->wakePending = false;
    s->readable.notify_one();
  }
  // The datagram reader's next step runs here on the lane, not on a worker that would have to be
  // woken for it (Adopt.h), and before the flush: what it answers leaves with this batch's
  // acknowledgements. The link's one reader, the session's, only hands each datagram on, so the
  // lane is not held up (read_datagram says what a reader may do).
  if (std::exchange(datagramsArrived_, false)) runtime::adopt([this] { dgramWake_.notify_one(); });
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
    lane_->send_packet(fromAddr(ps.path.remote), buf, size_t(n));
    count_sent(size_t(n));
  }
  Ended e;
  e.reason = Ended::Reason::transportError;
  e.description = text;
  end(e);
}

void QuicConnection::resend_close(const asio::ip::udp::endpoint& to) {
  if (closePacket_.empty()) return;
  lane_->send_packet(to, reinterpret_cast<const uint8_t*>(closePacket_.data()), closePacket_.size());
}

void QuicConnection::flush() {
  if (!conn_ || ended()) return;
  // Packets of one flush go out together: laid end to end while they share a destination
  // and a size (the last may be shorter), one send per run.
  constexpr size_t kBatch = 64;
  auto& tx = lane_->tx_buffer();
  if (tx.size() < kBatch * kMaxUdpPayload) tx.resize(kBatch * kMaxUdpPayload);
  size_t used = 0, segment = 0;
  asio::ip::udp::endpoint batchTo;
  auto sendBatch = [&] {
    if (used) lane_->send_packets(batchTo, tx.data(), used, segment);
    used = 0;
    segment = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = nowNs();
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t limit = std::clamp<size_t>(quantum / 1200, 1, kBatch);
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
    uint8_t* buf = tx.data() + used;
    if (isDgram) {
      ngtcp2_vec dv{reinterpret_cast<uint8_t*>(dgram.data()), dgram.size()};
      // A datagram ends its packet: two of them sharing one would be lost together, and the
      // media's parity shards exist to survive the loss of the shards they travel beside.
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, kMaxUdpPayload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, nextDatagramId_++, &dv, 1, ts);
    } else {
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, kMaxUdpPayload, &ndatalen, s ? flags : 0,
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
      if (s && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer stopped reading (ngtcp2 has reset our side already): writers fail instead
        // of waiting for acknowledgements that never come.
        {
          std::lock_guard lock(s->mutex);
          if (!s->sendError) s->sendError = "stream stopped by peer";
        }
        s->writable.notify_one();
        s->mark_send_over();
        ++idx;
        continue;
      }
      if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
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
      sendBatch();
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
    auto to = fromAddr(ps.path.remote);
    size_t n = size_t(nwrite);
    if (used && (to != batchTo || n > segment)) {
      // This packet starts the next run: the current one goes first.
      std::vector<uint8_t> last(buf, buf + n);
      sendBatch();
      std::memcpy(tx.data(), last.data(), n);
    }
    if (!used) {
      batchTo = to;
      segment = n;
    }
    used += n;
    count_sent(n);
    if (n < segment) sendBatch();
    if (++packets >= limit) {
      kick();
      break;
    }
  }
  sendBatch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

void QuicConnection::armTimer() {
  if (!conn_ || ended()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A wait that ends no later than the new expiry stays: when it ends it finds what is due
  // then, and waits again for the rest. Only an earlier expiry moves it.
  if (expiry == UINT64_MAX || armedExpiry_ <= expiry) return;
  armedExpiry_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  timer_.async_wait([self](std::error_code ec) {
    if (ec) return;
    self->armedExpiry_ = UINT64_MAX;
    if (!self->conn_ || self->ended()) return;
    ngtcp2_tstamp now = nowNs();
    if (now < ngtcp2_conn_get_expiry(self->conn_)) {
      self->armTimer();
      return;
    }
    int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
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
  leaveLane();
  timer_.cancel();
  armedExpiry_ = UINT64_MAX;
  std::string why = e.info(recorded_close()).describe();
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->rxError && !s->rxFin) s->rxError = "connection lost: " + why;
      if (!s->sendError) s->sendError = "connection lost: " + why;
    }
    s->readable.notify_one();
    s->writable.notify_one();
    s->mark_send_over();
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
  // Ids stay mapped for a while so that late packets get the close again; the engine drops
  // them when the connection is released.
  std::weak_ptr<QuicConnection> weak = std::static_pointer_cast<QuicConnection>(shared_from_this());
  auto linger = std::make_shared<asio::steady_timer>(lane_->io(), std::chrono::seconds(closingSent_ || dropped_ ? 3 : 0));
  linger->async_wait([weak, linger](std::error_code) {
    auto self = weak.lock();
    if (!self || self->lane_->stopped()) return;
    for (auto& id : std::vector<std::string>(self->cids_)) self->lane_->remove_cid(id);
  });
}

void QuicConnection::drop() {
  if (ended()) return;
  dropped_ = true;
  Ended e;
  e.reason = Ended::Reason::locallyClosed;
  end(e);
}

void QuicConnection::bind_target(cc::TargetBitrate target) { cc_.rebind(std::move(target)); }

namespace {
std::shared_ptr<QuicConnection> quic(const std::shared_ptr<Conn>& conn) {
  return std::dynamic_pointer_cast<QuicConnection>(conn);
}
}  // namespace

asio::awaitable<std::optional<std::string>> handshake_of(std::shared_ptr<Conn> conn) {
  auto c = quic(conn);
  if (!c) co_return std::optional<std::string>("not a QUIC connection");
  co_return co_await c->handshake().wait();
}

void release_moves(const std::shared_ptr<Conn>& conn) {
  if (auto c = quic(conn)) c->release_moves();
}

void drop(const std::shared_ptr<Conn>& conn) {
  if (auto c = quic(conn)) c->post([c] { c->drop(); });
}

void bind_target(const std::shared_ptr<Conn>& conn, cc::TargetBitrate target) {
  if (auto c = quic(conn)) c->post([c, target] { c->bind_target(target); });
}

asio::awaitable<std::optional<cc::TargetBitrate>> target_of(std::shared_ptr<Conn> conn) {
  auto c = quic(conn);
  if (!c || c->engine_stopped()) co_return std::nullopt;
  auto out = std::make_shared<sync::OneShot<std::optional<cc::TargetBitrate>>>();
  c->post([c, out] { out->set(c->media_cc().target()); });
  co_return co_await out->wait();
}

void inject_persistent_congestion(const std::shared_ptr<Conn>& conn) {
  if (auto c = quic(conn)) c->post([c] { c->on_persistent_congestion(); });
}

std::string endpoint_text(const asio::ip::udp::endpoint& ep) { return path::socket_text(ep.address(), ep.port()); }

asio::awaitable<Stream> QuicConnection::open_bi() {
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  auto result = std::make_shared<sync::OneShot<std::shared_ptr<StreamState>>>();
  if (is_closed() || lane_->stopped()) throw error::closed(ended_.get() ? ended_.get()->info(recorded_close()).describe() : "connection ended");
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
    size_t cap = lane_->transport().datagramSendBuffer;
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
  size_t cap = lane_->transport().datagramSendBuffer;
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
  asio::ip::udp::endpoint remote;
  {
    std::lock_guard lock(mutex_);
    remote = remote_;
  }
  // A relayed address whose relay is gone is still a relay path, not a punched one.
  std::optional<std::string> relayUrl = lane_->relay_of(remote);
  return path::classify(path::PathAddr{relayUrl, remote.address(), remote.port()}, knownDirect);
}

bool QuicConnection::migrate(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                             bool immediate) {
  if (lane_->here()) return migrateHere(local, remote, immediate);
  if (ended() || closeRequested_ || lane_->stopped()) return false;
  auto self = std::static_pointer_cast<QuicConnection>(shared_from_this());
  auto answer = std::make_shared<std::promise<bool>>();
  auto f = answer->get_future();
  post([self, local, remote, immediate, answer] { answer->set_value(self->migrateHere(local, remote, immediate)); });
  // Lanes never wait for one another but here, and a stop (which may wait for this thread)
  // ends the wait.
  while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    if (lane_->stopped()) return false;
  return f.get();
}

bool QuicConnection::migrateHere(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                                 bool immediate) {
  if (server_ || !confirmed_ || (validating_ && !immediate) || (held_ && !immediate) || ended() || closeRequested_)
    return false;
  Addr la(local), ra(remote);
  ngtcp2_path path{la.addr(), ra.addr(), nullptr};
  int rv = immediate ? ngtcp2_conn_initiate_immediate_migration(conn_, &path, nowNs())
                     : ngtcp2_conn_initiate_migration(conn_, &path, nowNs());
  if (rv != 0) {
    log::log(log::LogLevel::debug, std::string("link: cannot move to ") + endpoint_text(remote) + ": " +
                                       ngtcp2_strerror(rv));
    return false;
  }
  validating_ = true;
  if (immediate) updateCaches();
  // ngtcp2 sends the path challenge only when the connection writes next.
  flush();
  return true;
}

asio::ip::udp::endpoint QuicConnection::remote_address() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

void QuicConnection::on_path_validation(const ngtcp2_path& path, bool ok) {
  validating_ = false;
  log::log(log::LogLevel::debug,
           "link: path " + endpoint_text(fromAddr(path.remote)) + (ok ? " validated" : " failed validation"));
  updateCaches();
  // A failed validation changes no address, yet the path it tried is closed.
  pathEvents_.set(pathEvents_.get() + 1);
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
      self->lane_->send_packet(fromAddr(ps.path.remote), buf, size_t(n));
      self->count_sent(size_t(n));
    }
    Ended e;
    e.reason = Ended::Reason::locallyClosed;
    self->end(e);
  };
  if (lane_->stopped()) return;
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
