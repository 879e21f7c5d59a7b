#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelo {

// Where the signalling client connects: a WebSocket URL taken apart.
struct SignalEndpoint {
  bool secure = true;  // wss (TLS) or ws
  std::string host;    // as written, without the brackets of an IPv6 literal
  uint16_t port = 443;
  std::string target;  // the path, beginning with "/"
};

// One WebSocket connection to the signalling server. Its events arrive on a thread of the
// transport; the client hops them onto its own queue.
class SignalConnection {
 public:
  virtual ~SignalConnection() = default;
  // Queues a text frame; errors are found by the receive path.
  virtual void send(std::string text) = 0;
  // Closes with `code` (or drops a connection not yet open); no events follow. `closed`, when
  // given, is called once, on the transport's thread, when the close handshake is over or the
  // connection is gone.
  virtual void close(uint16_t code, std::function<void()> closed) = 0;
  void close(uint16_t code) { close(code, nullptr); }
};

struct SignalEvents {
  // A text frame; frames of other kinds never reach here.
  std::function<void(std::string text)> text;
  // The connection failed or ended: the error's text, and the close frame's code (0 when
  // none came) and reason bytes. Called at most once, never after close().
  std::function<void(std::string reason, uint16_t closeCode, std::string closeReason)> failed;
};

using SignalConnect = std::function<std::shared_ptr<SignalConnection>(const SignalEndpoint&, SignalEvents)>;

// The real transport: one io_context thread "kelo-desk.sigio" shared by all connections;
// wss verifies the server against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) and its certificate against the host name or IP address.
SignalConnect signalSocketConnect();

}  // namespace kelo
