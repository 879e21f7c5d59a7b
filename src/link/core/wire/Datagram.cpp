#include "link/core/wire/Datagram.h"

#include "link/core/LinkError.h"

namespace kk_link::datagram {

void check_channel(unsigned channel) {
  if (channel < 1 || channel > 15)
    throw error::invalid("datagram channel " + std::to_string(channel) + " is not 1\u202615");
}

std::string frame(uint8_t channel, std::string_view payload) {
  std::string d;
  d.reserve(payload.size() + 1);
  d += char(header_for(channel));
  d += payload;
  return d;
}

void send_raw(transport::Conn& conn, Counters& counters, std::string_view datagram) {
  if (datagram.empty() || !valid_header(uint8_t(datagram[0])))
    throw error::invalid("datagram header is not channel << 4 | 1");
  // The transport's buffer decides what gives way; a lack of room is still counted.
  if (conn.datagram_send_room() < datagram.size()) counters.drops.fetch_add(1, std::memory_order_relaxed);
  if (auto err = conn.send_datagram(datagram)) {
    counters.drops.fetch_add(1, std::memory_order_relaxed);
    throw error::LinkError(error::ErrorKind::Datagram, *err);
  }
  counters.sent.fetch_add(1, std::memory_order_relaxed);
}

void send(transport::Conn& conn, Counters& counters, unsigned channel, std::string_view payload) {
  check_channel(channel);
  send_raw(conn, counters, frame(uint8_t(channel), payload));
}

Mux::Mux() : counters_(std::make_shared<Counters>()) {
  for (auto& q : queues_) q = std::make_unique<Queue>();
}

void Mux::deliver(std::string d) {
  counters_->received.fetch_add(1, std::memory_order_relaxed);
  auto drop = [&] { counters_->drops.fetch_add(1, std::memory_order_relaxed); };
  if (d.empty() || (uint8_t(d[0]) & 0x0F) != 1 || channel_of(uint8_t(d[0])) == 0) return drop();
  std::shared_lock list(listMutex_);
  if (!open_) return drop();
  auto& q = *queues_[channel_of(uint8_t(d[0]))];
  {
    std::lock_guard lock(q.mutex);
    if (q.closed || q.items.size() >= kQueueDepth) return drop();
    q.items.push_back(std::move(d));
  }
  q.wake.notify_one();
}

void Mux::close() {
  std::unique_lock list(listMutex_);
  open_ = false;
  for (auto& q : queues_) {
    {
      std::lock_guard lock(q->mutex);
      q->closed = true;
    }
    q->wake.notify_one();
  }
}

size_t Mux::queued(unsigned channel) const {
  auto& q = *queues_.at(channel);
  std::lock_guard lock(q.mutex);
  return q.items.size();
}

asio::awaitable<std::optional<std::string>> Mux::recv(unsigned channel) {
  check_channel(channel);
  auto& q = *queues_[channel];
  auto turn = co_await q.receiving.lock();
  for (;;) {
    {
      std::lock_guard lock(q.mutex);
      if (!q.items.empty()) {
        std::string d = std::move(q.items.front());
        q.items.pop_front();
        co_return d;
      }
      if (q.closed) {
        // Leave the end visible to the next reader too.
        q.wake.notify_one();
        co_return std::nullopt;
      }
    }
    co_await q.wake.notified();
  }
}

}  // namespace kk_link::datagram
