#pragma once

#include "base/text/Json.h"
#include "server/host/http/ByteTransport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace kelo {

// A ByteTransport that records what a connection writes. It hands out the scripted input
// (in pieces of at most the asked size), then answers empty as at the end of input. Sends
// after close() fail, as on a socket whose peer went away.
class CapturingTransport : public ByteTransport {
 public:
  explicit CapturingTransport(std::string input = {}) : input_(std::move(input)) {}

  std::string receive(size_t max) override;
  bool send(std::string_view bytes) override;
  // One send call, as one write of a socket.
  bool sendTogether(std::string_view head, std::string_view rest) override;
  bool hungUp() override;
  void close() override;

  // Makes sends fail and hungUp answer true, without the connection closing the transport.
  void hangUp();

  std::string written() const;
  // How many bytes were asked for by receive calls in all; shows that a reply came without
  // reading the body.
  size_t bytesReceived() const;
  size_t sendCalls() const;

  // The reply's status code (0 when no status line was written), the value of one of its
  // headers (name matched without regard to case; empty when absent), its body (everything
  // after the head) and the body parsed as JSON.
  int status() const;
  std::string header(std::string_view name) const;
  std::string body() const;
  Json json() const;

  // Waits until the written bytes contain `text`; false when `timeout` passed first. For
  // replies written by another thread (streams, feeds); the wait ends as soon as the bytes
  // are there.
  bool waitForWritten(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::string input_;
  size_t inputTaken_ = 0;
  std::string written_;
  size_t sendCalls_ = 0;
  bool closed_ = false;
};

}  // namespace kelo
