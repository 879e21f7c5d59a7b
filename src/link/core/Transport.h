#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "link/core/CloseInfo.h"
#include "link/core/async/Watch.h"
#include "link/core/endpoint/Path.h"

namespace kk_link::transport {

using Bytes = std::string;

// The sending direction of one stream. Used by one task at a time.
class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // Writes every byte, in order; zero bytes write nothing. Fails `Closed`.
  virtual asio::awaitable<void> write_all(std::string_view bytes) = 0;
  // Ends the direction in order. Fails `Closed` when finished or reset already.
  virtual asio::awaitable<void> finish() = 0;
  // Abandons the direction.
  virtual void reset() = 0;
  // Calls `f` once (from any thread, at once when it happened already) when the peer can no
  // longer get what is sent here: it stopped reading, the stream closed, or the connection
  // ended. Halves that cannot tell never call it.
  virtual void on_stopped(std::function<void()> /*f*/) {}
  // Waits until the peer has acknowledged every byte written, or the direction failed (reset,
  // stopped by the peer, connection lost). A transport that does not know answers at once.
  virtual asio::awaitable<void> delivered();
};

// The receiving direction of one stream. Used by one task at a time.
class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // Bytes placed into `buffer`, or nullopt at the end of the stream. Fails `Closed`.
  virtual asio::awaitable<std::optional<size_t>> read(std::span<char> buffer) = 0;
  // Fills `buffer` whole. Fails `Closed` when the stream ends first.
  virtual asio::awaitable<void> read_exact(std::span<char> buffer) = 0;
  // This side reads no more.
  virtual void stop() = 0;
  virtual void cancel() = 0;
  // Receive limit of streams that are not under credit flow control; only the WebRTC path
  // uses it.
  virtual void limit(uint64_t /*bytes*/, bool /*countAgainstSession*/) {}
};

struct Stream {
  std::unique_ptr<SendHalf> send;
  std::unique_ptr<RecvHalf> recv;
};

// How a connection ended.
struct Ended {
  enum class Reason {
    versionMismatch,
    transportError,
    connectionClosed,
    applicationClosed,
    reset,
    timedOut,
    locallyClosed,
    cidsExhausted,
    webRtc,
  };
  Reason reason = Reason::locallyClosed;
  uint64_t code = 0;             // application close code
  std::string reasonBytes;       // application close reason as sent
  std::string description;       // the transport's text for other reasons
  std::optional<session::CloseInfo> webRtcInfo;

  // The CloseInfo of this end; `recorded` is what this side noted when it closed.
  session::CloseInfo info(const std::optional<session::CloseInfo>& recorded) const;
};

// Counters the statistics read from a connection.
struct ConnCounters {
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t packetsLost = 0;
};

// One link connection, however it travels. Shared by the session's tasks; every operation may
// run concurrently with the others.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  virtual asio::awaitable<Stream> open_bi() = 0;
  // The next stream the peer opened; nullopt once the connection has ended.
  virtual asio::awaitable<std::optional<Stream>> accept_bi() = 0;
  // Sends one datagram, header included; an error text when it is not sent.
  virtual std::optional<std::string> send_datagram(std::string_view datagram) = 0;
  // The next received datagram, whole; nullopt when no more will come.
  virtual asio::awaitable<std::optional<Bytes>> read_datagram() = 0;
  virtual size_t max_datagram_size() const = 0;
  // Bytes the datagram send buffer can still take without giving way.
  virtual size_t datagram_send_room() const = 0;
  virtual std::optional<std::chrono::nanoseconds> rtt() const = 0;
  virtual path::PathInfo path(const std::set<std::string>& knownDirect) const = 0;
  virtual std::string remote_id() const = 0;
  // Changes when a path of the connection was selected or closed; a transport without such
  // events closes it at once.
  virtual sync::Watch<uint64_t>::Receiver path_events() {
    sync::Watch<uint64_t> none;
    none.close();
    return none.subscribe();
  }
  virtual void close(session::CloseCode code, std::string_view reason) = 0;
  virtual asio::awaitable<Ended> closed() = 0;
  virtual bool is_closed() const = 0;
  virtual void enable_credit() {}
  virtual ConnCounters counters() const = 0;
  // What this side recorded when it closed (for Ended::info).
  virtual std::optional<session::CloseInfo> recorded_close() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace kk_link::transport
