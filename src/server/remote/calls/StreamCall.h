#pragma once

#include "server/remote/calls/LinkCall.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelo {

// One link call carried over a byte stream (a Unix socket), for tools and tests that play a
// device before the link carries the call. The caller writes a head line, a JSON object
// {"method", "path", "duplex", "length"} and a line feed, then `length` body bytes. The answer
// is a head line {"status", "headers", "length"} and the body; after status 101 both sides
// exchange duplex messages in their wire form until each finishes its side.
namespace StreamCall {

// The head line may not be longer than this; the body not over the link's 4 MiB.
inline constexpr size_t kHeadLimit = 65536;
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;

// Shared ownership of a socket, closed when the last user lets go.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A duplex channel on a socket.
class StreamDuplex final : public LinkDuplex {
 public:
  explicit StreamDuplex(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

  void send(const DuplexMessage& message) override;
  std::optional<DuplexMessage> recv() override;
  void finish() override;
  void cancel() override;

 private:
  std::shared_ptr<Socket> socket_;
  std::mutex sendMutex_;
  bool finished_ = false;
  std::mutex recvMutex_;
  std::atomic<bool> cancelled_{false};
};

using Handler = std::function<void(const RpcRequest& request, const std::string& body, RpcResponder& responder)>;

// Reads one call from the socket and hands it to `handler`; a malformed head is answered
// 400 with {"error"}. Returns when the handler did.
void serve(std::shared_ptr<Socket> socket, const Handler& handler);

struct Reply {
  uint16_t status = 0;
  RpcResponder::Headers headers;
  std::string body;
  // For status 101.
  std::shared_ptr<StreamDuplex> duplex;
};

// Makes one call on a connected socket. Fails (LinkCallError) when the answer cannot be read.
Reply call(std::shared_ptr<Socket> socket, const RpcRequest& request, const std::string& body);

// Reads a line of at most `limit` bytes, without its line feed; nothing at the end of the
// stream or past the limit.
std::optional<std::string> readLine(int fd, size_t limit);

}  // namespace StreamCall
}  // namespace kelo
