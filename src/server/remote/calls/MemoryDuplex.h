#pragma once

#include "server/remote/calls/LinkCall.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace kelo {

// Two connected ends of a duplex channel inside one process, with the link's limits and
// texts. What one end sends, the other receives.
class MemoryDuplex final : public LinkDuplex {
 public:
  static std::pair<std::shared_ptr<MemoryDuplex>, std::shared_ptr<MemoryDuplex>> pair();

  void send(const DuplexMessage& message) override;
  std::optional<DuplexMessage> recv() override;
  void finish() override;
  void cancel() override;
  // recv() that gives up after `seconds` (nothing then, as at the end of the stream), so a
  // test whose peer never answers fails instead of hanging.
  std::optional<DuplexMessage> recvWithin(double seconds);
  // The other end finished its sending side, so nothing from recvWithin means the end rather
  // than a timeout once its messages are read.
  bool peerFinished() const;

  struct Shared;
  MemoryDuplex(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

// A responder that keeps what the route answered and, for a duplex call, the device's end of
// the channel.
class MemoryResponder final : public RpcResponder {
 public:
  explicit MemoryResponder(bool duplexRequest) : duplexRequest_(duplexRequest) {}

  void respond(uint16_t status, const Headers& headers, const std::string& body) override;
  std::shared_ptr<LinkDuplex> acceptDuplex(const Headers& headers) override;

  struct Answer {
    uint16_t status = 0;
    Headers headers;
    std::string body;
  };
  // Blocks until the route answered (respond or acceptDuplex); status 0 when it did not
  // within 10 s.
  Answer answer();
  // The device's end, once acceptDuplex() ran; null otherwise.
  std::shared_ptr<MemoryDuplex> device();

 private:
  bool duplexRequest_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<Answer> answer_;
  std::shared_ptr<MemoryDuplex> device_;
};

}  // namespace kelo
