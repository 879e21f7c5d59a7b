#include "link/core/rtc/Dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>


namespace kk_link::rtc {

namespace {

int dtls_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL 3.0 has no datagram memory BIO, and a memory BIO would merge the records of a
// flight into one buffer past the MTU. This write-only BIO hands every write on as one
// datagram, which is how DTLS writes: one call per datagram it means to send.
int dgram_write(BIO* bio, const char* data, int size) {
  auto* dtls = static_cast<Dtls*>(BIO_get_data(bio));
  if (size > 0 && dtls) dtls->push_datagram(reinterpret_cast<const uint8_t*>(data), size_t(size));
  return size;
}

long dgram_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return Dtls::kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;
    default: return 0;
  }
}

int dgram_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* dgram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelo datagram");
    BIO_meth_set_write(m, dgram_write);
    BIO_meth_set_ctrl(m, dgram_ctrl);
    BIO_meth_set_create(m, dgram_create);
    return m;
  }();
  return method;
}

// A short first wait: a lost flight on a healthy path should cost little; OpenSSL's 1 s
// default would stall every lossy start. Doubling up to 2 s keeps a dead path quiet.
unsigned int dtls_timer(SSL*, unsigned int previous_us) {
  if (previous_us == 0) return 50'000;
  return std::min(previous_us * 2, 2'000'000u);
}

int verify(int, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* dtls = static_cast<Dtls*>(SSL_get_ex_data(ssl, dtls_index()));
  // Only the leaf matters: the certificate is self-signed and pinned by its digest.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  return dtls && dtls->check_peer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "DTLS: handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("DTLS: ") + buf;
}

}  // namespace

Dtls::Dtls(std::shared_ptr<const Certificate> certificate, DtlsRole role, Bytes remote_fingerprint)
    : certificate_(std::move(certificate)), role_(role), remote_fingerprint_(std::move(remote_fingerprint)) {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) throw RtcError("DTLS: no context");
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(ctx_, "X25519:P-256");
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
  SSL_CTX_set_read_ahead(ctx_, 1);
  if (SSL_CTX_use_certificate(ctx_, certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, certificate_->key()) != 1)
    throw RtcError("DTLS: certificate refused");
  ssl_ = SSL_new(ctx_);
  SSL_set_ex_data(ssl_, dtls_index(), this);
  in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);
  BIO* out = BIO_new(dgram_method());
  BIO_set_data(out, this);
  SSL_set_bio(ssl_, in_, out);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  DTLS_set_timer_cb(ssl_, dtls_timer);
  if (role_ == DtlsRole::client) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
}

Dtls::~Dtls() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void Dtls::push_datagram(const uint8_t* data, size_t size) { out_.emplace_back(data, data + size); }

bool Dtls::check_peer(X509* cert) {
  Bytes digest = Certificate::digest_of(cert);
  if (digest.empty() || digest != remote_fingerprint_) {
    mismatch_ = true;
    return false;
  }
  return true;
}

void Dtls::fail(std::string reason) {
  if (failure_) return;
  failure_ = std::move(reason);
  ERR_clear_error();
}

void Dtls::start() {
  if (started_) return;
  started_ = true;
  advance();
}

void Dtls::advance() {
  if (failure_ || closed_) return;
  if (!connected_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // The verify callback has already compared the digest; this guards a handshake that
      // completed without a certificate at all.
      X509* peer = SSL_get1_peer_certificate(ssl_);
      bool ok = peer && Certificate::digest_of(peer) == remote_fingerprint_;
      X509_free(peer);
      if (!ok) return fail(kFingerprintMismatch);
      connected_ = true;
    } else {
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      return fail(mismatch_ ? std::string(kFingerprintMismatch) : ssl_error_text());
    }
  }
  uint8_t buf[65536];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      received_.emplace_back(buf, buf + n);
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) closed_ = true;
    else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail(ssl_error_text());
    return;
  }
}

void Dtls::handle_datagram(ByteView data) {
  if (failure_ || closed_ || data.empty()) return;
  if (!started_) started_ = true;  // a server starts with the client's first flight
  // One datagram at a time: DTLS reads a whole datagram per record layer read.
  (void)BIO_reset(in_);
  BIO_write(in_, data.data(), int(data.size()));
  advance();
  (void)BIO_reset(in_);
}

void Dtls::handle_timeout() {
  if (failure_ || closed_ || connected_ || !started_) return;
  if (DTLSv1_handle_timeout(ssl_) < 0) fail("DTLS: handshake timed out");
}

std::optional<double> Dtls::timeout() const {
  if (failure_ || closed_ || !started_) return std::nullopt;
  timeval tv{};
  if (!DTLSv1_get_timeout(ssl_, &tv)) return std::nullopt;
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

bool Dtls::send(ByteView data) {
  if (!connected_ || failure_ || closed_) return false;
  int n = SSL_write(ssl_, data.data(), int(data.size()));
  if (n <= 0) {
    int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail(ssl_error_text());
    return false;
  }
  return true;
}

void Dtls::close() {
  if (closed_) return;
  if (connected_ && !failure_) SSL_shutdown(ssl_);
  closed_ = true;
}

std::deque<Bytes> Dtls::take_datagrams() { return std::exchange(out_, {}); }
std::deque<Bytes> Dtls::take_received() { return std::exchange(received_, {}); }

}  // namespace kk_link::rtc
