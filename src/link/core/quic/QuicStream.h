#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/core/async/Notify.h"
#include "link/core/Transport.h"

namespace kk_link::transport::quic {

class QuicConnection;

// One stream's buffers, shared by the endpoint thread and the two halves.
struct StreamState {
  struct Chunk {
    std::string data;
    uint64_t offset;
  };
  explicit StreamState(int64_t id) : id(id) {}
  const int64_t id;
  std::mutex mutex;
  // Sending: chunks stay unchanged until acknowledged, as ngtcp2 keeps pointers into them.
  std::deque<Chunk> chunks;
  uint64_t endOffset = 0, sentOffset = 0, ackedOffset = 0;
  bool finRequested = false, finSent = false;
  std::optional<std::string> sendError;
  sync::Notify writable;
  // The peer gets nothing more of what is sent here (stopped reading, stream closed,
  // connection ended); `stopWatchers` run once when that happens.
  bool sendOver = false;
  std::vector<std::function<void()>> stopWatchers;
  // Receiving.
  std::deque<std::string> rx;
  size_t rxFront = 0;
  bool rxFin = false;
  std::optional<std::string> rxError;
  sync::Notify readable;
  // Bytes read since the last credit to the peer (summed by the readers, taken on the
  // endpoint thread).
  std::atomic<uint64_t> uncredited{0};
  // Endpoint thread: a wake-up of the reader is due at the end of this arrival batch.
  bool wakePending = false;

  // Marks the send direction over for the peer and runs the watchers. Takes `mutex` itself.
  void mark_send_over();
  // Runs `f` when the send direction is over, at once when it is already.
  void watch_send_over(std::function<void()> f);

  bool hasUnsent() const { return sentOffset < endOffset || (finRequested && !finSent); }
};

// The send and receive halves of one stream of `conn`.
Stream make_stream_halves(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> state);

}  // namespace kk_link::transport::quic
