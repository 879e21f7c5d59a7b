#pragma once

#include "base/text/Json.h"
#include "server/host/http/ByteTransport.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/http/StreamWire.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class HeadDeadline;

// One HTTP exchange over a ByteTransport: reads one request head and body, writes the reply.
// Destroying the connection closes the transport.
class Connection {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Limits of a local request.
  static constexpr size_t maxHeadBytes = 65'536;
  static constexpr int64_t maxBodyBytes = 8'388'608;

  // readHead's quiet end: the input ended before any byte of a new request.
  struct Idle : std::exception {
    const char* what() const noexcept override { return "idle"; }
  };

  explicit Connection(std::shared_ptr<ByteTransport> transport);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads and parses one request head; returns the request and its Content-Length (the
  // request's "content-length" header then holds that number alone). Fails with HTTPError
  // 400/431, or Idle when `idleIsQuiet` and the input ended with nothing buffered; with a
  // `headDeadline`, 400 as for a cut connection when the head was not whole in time.
  std::pair<HTTPRequest, int64_t> readHead(bool idleIsQuiet);

  // Reads exactly `length` body bytes; 413 without reading when `length` exceeds `max`. A
  // client that asked "Expect: 100-continue" is told to go on first.
  std::string readBody(int64_t length, int64_t max);

  // Status line, the headers in order and the Connection header, in one send.
  bool writeHead(int status, const Headers& headers, bool keepAlive);

  // A complete reply: the head (keep-alive as `persistent`) and the body in one write where the
  // transport allows. Sets `reusable` when all of it went out; false when the client is gone.
  bool reply(int status, const Headers& headers, std::string_view body);

  // A complete JSON reply (sorted keys); a failed write is silent.
  void json(int status, const Json& object);

  // The JSON error reply: extra members plus "error" with the message.
  void error(const HTTPError& failure);

  // Writes raw bytes of a reply (parts of a stream) to the transport.
  bool send(std::string_view bytes) { return transport_->send(bytes); }

  // The end-of-stream test that long replies make before each part.
  bool peerClosed();

  static const char* reason(int status);

  ByteTransport& transport() { return *transport_; }

  // Keep-alive choice announced by complete replies; nothing in the service sets it.
  bool persistent = false;
  // Set to `persistent` after a complete reply; cleared by readHead.
  bool reusable = false;
  // The last head asked for "Expect: 100-continue" and has not been answered yet.
  bool expectsContinue = false;
  // Bytes received beyond what the last read consumed.
  std::string pending;
  // Zeroes `pending`: a request body may hold a secret (a console password).
  void wipeReadBuffers();
  // Zeroes a string's whole allocation and empties it.
  static void wipe(std::string& bytes);
  // The local listener's limit on the time of the whole head; none on the link bridge, whose
  // heads arrive whole.
  HeadDeadline* headDeadline = nullptr;
  // Work between the parts of a streaming reply; false ends the stream.
  std::function<bool(Connection&)> betweenParts;
  // Sequence number of the last part written; the first part carries 1.
  uint64_t partSeq = 0;
  StreamWire wire;

 private:
  std::shared_ptr<ByteTransport> transport_;
  std::mutex endLock_;
  bool endedByServer_ = false;
};

}  // namespace kelo
