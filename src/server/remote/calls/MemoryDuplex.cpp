#include "server/remote/calls/MemoryDuplex.h"

namespace kelo {
namespace {

size_t payloadSize(const DuplexMessage& message) {
  if (auto* text = std::get_if<DuplexMessage::Text>(&message.value)) return text->text.size();
  if (auto* binary = std::get_if<DuplexMessage::Binary>(&message.value)) return binary->bytes.size();
  return 2 + std::get<DuplexMessage::Close>(message.value).reason.size();
}

}  // namespace

struct MemoryDuplex::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // toward[i]: messages on their way to side i.
  std::deque<DuplexMessage> toward[2];
  bool finished[2] = {false, false};
  bool cancelled[2] = {false, false};
};

std::pair<std::shared_ptr<MemoryDuplex>, std::shared_ptr<MemoryDuplex>> MemoryDuplex::pair() {
  auto shared = std::make_shared<Shared>();
  return {std::make_shared<MemoryDuplex>(shared, 0), std::make_shared<MemoryDuplex>(shared, 1)};
}

void MemoryDuplex::send(const DuplexMessage& message) {
  size_t size = payloadSize(message);
  if (size > kDuplexMessageLimit) throw LinkCallError(duplexSendTooLarge(size));
  std::lock_guard lock(shared_->mutex);
  if (shared_->finished[side_]) throw LinkCallError("duplex stream finished");
  // A peer that stopped receiving drops what arrives, as a reset stream would.
  if (!shared_->cancelled[1 - side_]) shared_->toward[1 - side_].push_back(message);
  shared_->changed.notify_all();
}

std::optional<DuplexMessage> MemoryDuplex::recv() { return recvWithin(-1); }

std::optional<DuplexMessage> MemoryDuplex::recvWithin(double seconds) {
  std::unique_lock lock(shared_->mutex);
  auto ready = [&] {
    return shared_->cancelled[side_] || !shared_->toward[side_].empty() || shared_->finished[1 - side_];
  };
  if (seconds < 0) {
    shared_->changed.wait(lock, ready);
  } else {
    shared_->changed.wait_for(lock, std::chrono::duration<double>(seconds), ready);
  }
  if (shared_->cancelled[side_] || shared_->toward[side_].empty()) return std::nullopt;
  DuplexMessage message = std::move(shared_->toward[side_].front());
  shared_->toward[side_].pop_front();
  return message;
}

bool MemoryDuplex::peerFinished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished[1 - side_];
}

void MemoryDuplex::finish() {
  std::lock_guard lock(shared_->mutex);
  shared_->finished[side_] = true;
  shared_->changed.notify_all();
}

void MemoryDuplex::cancel() {
  std::lock_guard lock(shared_->mutex);
  shared_->cancelled[side_] = true;
  shared_->toward[side_].clear();
  shared_->changed.notify_all();
}

void MemoryResponder::respond(uint16_t status, const Headers& headers, const std::string& body) {
  std::lock_guard lock(mutex_);
  answer_ = Answer{status, headers, body};
  answered_.notify_all();
}

std::shared_ptr<LinkDuplex> MemoryResponder::acceptDuplex(const Headers& headers) {
  std::lock_guard lock(mutex_);
  if (!duplexRequest_) throw LinkCallError("not a duplex request");
  auto [service, device] = MemoryDuplex::pair();
  device_ = device;
  answer_ = Answer{101, headers, {}};
  answered_.notify_all();
  return service;
}

MemoryResponder::Answer MemoryResponder::answer() {
  std::unique_lock lock(mutex_);
  // Bounded so that a route that never answers fails its test instead of hanging it.
  answered_.wait_for(lock, std::chrono::seconds(10), [&] { return answer_.has_value(); });
  return answer_.value_or(Answer{});
}

std::shared_ptr<MemoryDuplex> MemoryResponder::device() {
  std::lock_guard lock(mutex_);
  return device_;
}

}  // namespace kelo
