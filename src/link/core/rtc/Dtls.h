#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "link/core/rtc/Certificate.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace kk_link::rtc {

enum class DtlsRole { client, server };

// DTLS 1.2 over OpenSSL 3. Lower side: datagrams in (handle_datagram) and out
// (take_datagrams, each exactly one UDP payload of at most kMtu bytes). Upper side: application
// records (send, take_received: SCTP packets). The peer's certificate must have the SHA-256
// digest the SDP gave, checked inside the handshake, so no application data ever flows from a
// peer that fails it.
//
// Time: OpenSSL 3.0 reads the wall clock for its retransmission timer and cannot take ours.
// The caller asks timeout() (seconds until OpenSSL wants handle_timeout) and folds it into its
// own next wake-up.
class Dtls {
 public:
  static constexpr int kMtu = 1200;
  static constexpr const char* kFingerprintMismatch = "DTLS: the peer's certificate does not match its fingerprint";

  Dtls(std::shared_ptr<const Certificate> certificate, DtlsRole role, Bytes remote_fingerprint);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  DtlsRole role() const { return role_; }
  // The client sends its first flight; the server waits for it.
  void start();
  void handle_datagram(ByteView data);
  void handle_timeout();
  std::optional<double> timeout() const;
  // One application record; false when the handshake is not done or the session failed.
  bool send(ByteView data);
  // Sends close_notify.
  void close();

  std::deque<Bytes> take_datagrams();
  std::deque<Bytes> take_received();

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  // Set once when the session failed; the text the connection reports.
  const std::optional<std::string>& failure() const { return failure_; }

  // For the BIO and verify callbacks.
  void push_datagram(const uint8_t* data, size_t size);
  bool check_peer(X509* cert);

 private:
  void advance();
  void fail(std::string reason);

  std::shared_ptr<const Certificate> certificate_;
  DtlsRole role_;
  Bytes remote_fingerprint_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  bool started_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool mismatch_ = false;
  std::optional<std::string> failure_;
  std::deque<Bytes> out_;
  std::deque<Bytes> received_;
};

}  // namespace kk_link::rtc
