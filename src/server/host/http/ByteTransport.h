#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

// The byte pipe under a Connection: a socket for local clients, capturing or relaying
// transports for the link bridge.
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;

  // Blocks until at least one byte is there and returns at most `max` bytes. Empty means the
  // input has ended (peer closed, read error or read time-out); a transport without input
  // answers empty at once.
  virtual std::string receive(size_t max) = 0;

  // Writes every byte, blocking as long as needed. False when the peer is gone; the caller
  // stops writing then. Sending nothing succeeds at once.
  virtual bool send(std::string_view bytes) = 0;

  // Writes `head` and then `rest` as send() does. A transport that can writes them in one go,
  // so that a reader woken by the head finds the rest there too instead of waiting to be woken
  // again; on a busy machine each wake-up can cost a scheduler tick.
  virtual bool sendTogether(std::string_view head, std::string_view rest) { return send(head) && send(rest); }

  // Whether the peer has gone away, without waiting.
  virtual bool hungUp() = 0;

  // Releases what the transport holds; a second call does nothing.
  virtual void close() = 0;
};

}  // namespace kelo
