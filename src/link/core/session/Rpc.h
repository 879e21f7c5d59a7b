#pragma once

// Request and response calls of a session, each on a stream of its own: the request head, the
// body in chunks, the response head and body, and the limits on what a side accepts.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text/Json.h"
#include "link/core/async/OneShot.h"
#include "link/core/Transport.h"

namespace kk_link::session {
class Session;
}

namespace kk_link::rpc {

using Headers = std::map<std::string, std::string>;

constexpr size_t kBodyChunk = 65'536;
constexpr uint64_t kDefaultMaxRequestBody = 8'388'608;

struct RpcRequest {
  std::string method;
  std::string path;
  Headers headers;
  bool duplex = false;

  kelo::Json to_json() const;
  // Throws `Protocol` "request without m" / "request without p".
  static RpcRequest from_json(const kelo::Json& head);
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// Header names lower-cased; null values skipped; non-text values as compact JSON.
Headers headers_from(const kelo::Json* value);

// Settings every call acceptor of a listener shares.
struct RpcSettings {
  std::vector<std::string> blockedPaths;
  uint64_t maxRequestBody = kDefaultMaxRequestBody;
  bool duplex = false;
};

struct Duplex;

// The answer side of one call. Dropping it unfinished resets the stream.
class RpcResponder {
 public:
  explicit RpcResponder(std::unique_ptr<transport::SendHalf> send);
  ~RpcResponder();
  RpcResponder(const RpcResponder&) = delete;
  RpcResponder& operator=(const RpcResponder&) = delete;

  asio::awaitable<void> head(uint16_t status, const Headers& headers);
  asio::awaitable<void> write(std::string_view bytes);
  // With `delivered`, returns once the transport has the whole response (Transport.h), so
  // that resetting the stream then loses none of it.
  asio::awaitable<void> finish(bool delivered = false);
  asio::awaitable<void> respond(uint16_t status, const Headers& headers, std::string_view body);
  transport::SendHalf& stream();
  // Completes once the client went away from the response (at once when finished).
  asio::awaitable<void> stopped();
  bool finished() const { return send_ == nullptr; }

  // Duplex requests keep their receive half here until the handler takes the duplex.
  void hold_receive(std::unique_ptr<transport::RecvHalf> recv) { recv_ = std::move(recv); }
  asio::awaitable<Duplex> accept_duplex(const Headers& headers);

 private:
  std::unique_ptr<transport::SendHalf> send_;
  std::unique_ptr<transport::RecvHalf> recv_;
  // Fired when the response ends here (finished, handed to a duplex, or dropped).
  std::shared_ptr<sync::OneShot<bool>> gone_;
  bool headSent_ = false;
};

// {"error": message} with the status; `delivered` as for RpcResponder::finish.
asio::awaitable<void> respond_error(RpcResponder& responder, uint16_t status, const std::string& message,
                                    bool delivered = false);

// The service's side of calls.
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  virtual asio::awaitable<void> handle(session::Session session, RpcRequest request, std::string body,
                                       std::unique_ptr<RpcResponder> responder) = 0;
};

// Reads one response body (and a duplex's incoming side).
class RpcBody {
 public:
  RpcBody() = default;
  explicit RpcBody(std::unique_ptr<transport::RecvHalf> recv) : recv_(std::move(recv)) {}
  RpcBody(RpcBody&&) = default;
  RpcBody& operator=(RpcBody&&) = default;

  // The next piece (at most 64 KiB), nullopt at the end.
  asio::awaitable<std::optional<std::string>> chunk();
  asio::awaitable<std::string> read_all(uint64_t limit);
  void cancel();
  bool done() const { return recv_ == nullptr; }
  transport::RecvHalf* half() { return recv_.get(); }
  void release() { recv_.reset(); }

 private:
  std::unique_ptr<transport::RecvHalf> recv_;
};

struct RpcResponse {
  uint16_t status = 0;
  Headers headers;
  RpcBody body;
};

// Serves one stream the peer opened, to its end.
asio::awaitable<void> serve_one(session::Session session, transport::Stream stream, std::shared_ptr<const RpcSettings> settings,
                                std::shared_ptr<RpcHandler> handler);

// One call from the client side.
asio::awaitable<RpcResponse> request(session::Session session, RpcRequest request, std::string body);

// Reads a response head frame: status 100…999 and its headers.
asio::awaitable<std::pair<uint16_t, Headers>> read_response_head(transport::RecvHalf& recv);

}  // namespace kk_link::rpc
