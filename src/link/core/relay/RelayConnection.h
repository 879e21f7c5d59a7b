#pragma once

#include <gnutls/gnutls.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "link/core/async/AsyncMutex.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/Relays.h"
#include "link/core/relay/RelayProtocol.h"

namespace kk_link::relay {

// Where and how a relay URL is reached.
struct RelayTarget {
  bool tls = true;
  std::string host;  // without brackets
  uint16_t port = 443;
};

// The host and port of a relay URL (as `relay_map` gives it). Throws `InvalidArgument`
// "relay {URL}: …" (token redacted), "plain http only to loopback" for http:// elsewhere.
RelayTarget relay_target(const endpoint::RelayConfig& relay);

// The URL with its token as errors and logs show it: "…?token=REDACTED" when there is one.
std::string display_url(const endpoint::RelayConfig& relay);

struct RelayDialOptions {
  // A PEM CA file trusted instead of the system store (tools and tests only).
  std::optional<std::string> caFile;
  double timeoutSeconds = 10;
  // False: `connect` returns once the hello is out, without waiting for the welcome. Frames
  // written then follow the hello (the relay takes them once it has welcomed), and the welcome
  // or a refusal is the first frame read.
  bool awaitWelcome = true;
};

// The relay's own refusal of the endpoint: a `Connect` error that keeps the relay's reason
// ("unauthorized" for a token it does not take).
struct RelayRefused : error::LinkError {
  RelayRefused(std::string message, std::string reason)
      : error::LinkError(error::ErrorKind::Connect, std::move(message)), reason(std::move(reason)) {}
  std::string reason;
};

// One authenticated connection to a relay. Reads and writes may run at the same time from
// tasks on the connection's executor.
class RelayConnection {
 public:
  // Dials, checks the relay's certificate, answers its challenge with `secretKey` and waits
  // for welcome (unless told not to). Throws `Connect` "relay {URL}: {reason}" (token
  // redacted), and RelayRefused "relay {URL}: refused ({why})" when the relay refuses.
  static asio::awaitable<std::unique_ptr<RelayConnection>> connect(asio::any_io_executor ex,
                                                                   const endpoint::RelayConfig& relay,
                                                                   std::string secretKey,
                                                                   RelayDialOptions options = {});
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Throws `Closed` once the connection is gone.
  asio::awaitable<void> write(const Frame& f) { return write_encoded(encode(f)); }
  // `bytes` are whole encoded frames.
  asio::awaitable<void> write_encoded(std::string bytes);
  // The next frame from the relay; nullopt when it closed. Throws `Protocol` for a fault.
  asio::awaitable<std::optional<Frame>> read();
  // The reader holding what has arrived, for taking many frames at once with
  // `next_encoded`: first what is already buffered, then after each read from the relay (its
  // frames' views last until the next call). nullptr once the relay closed.
  asio::awaitable<FrameReader*> frames();
  // Ends the sending side once what was written has gone: the relay reads to the end and then
  // closes, so nothing sent is lost to a reset. Reads go on.
  void end_sending();
  void close();
  const std::string& url() const { return url_; }

 private:
  RelayConnection(asio::any_io_executor ex) : socket_(ex) {}
  asio::awaitable<void> steps(const endpoint::RelayConfig& relay, const std::string& secretKey,
                              const RelayTarget& target, const RelayDialOptions& options);
  asio::awaitable<void> handshake(const RelayTarget& target, const RelayDialOptions& options);
  asio::awaitable<void> flush();
  // Plain bytes from the stream into `reader_`; false at its end.
  asio::awaitable<bool> fill();
  // Decrypts the whole records in in_ into the frame reader; false at the relay's TLS close or
  // a fatal error.
  bool decrypt();

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n);
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n);

  asio::ip::tcp::socket socket_;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t creds_ = nullptr;
  std::string in_, out_;  // TLS records read and not yet taken, written and not yet sent
  FrameReader reader_;
  sync::AsyncMutex writeLock_;
  std::string url_;
  std::string exporter_ = std::string(kExporterSize, '\0');
  bool closed_ = false;
  bool handedBuffered_ = false;
};

}  // namespace kk_link::relay
