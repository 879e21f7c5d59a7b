#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "link/core/rtc/Connection.h"

namespace kk_link::rtc::peer {

// Every counter of the ledger is in cost units: a message's length plus this.
constexpr uint64_t kMessageOverhead = 64;
constexpr uint64_t kInitialCredit = 65'536;
// What all streams of a peer may hold unread together.
constexpr uint64_t kSessionBudget = 8'388'608;
// 960 KiB: with the initial 64 KiB, at most 1 MiB of a stream is ever ahead of its reader.
constexpr uint64_t kMaxWindow = 983'040;
constexpr uint64_t kRemoteStreamLimit = 10'485'760;
// A writer stops feeding the stack once this much waits in the channel's buffer.
constexpr size_t kWriterBufferCap = 196'608;

inline uint64_t message_cost(size_t length) { return length + kMessageOverhead; }

// The grant text {"credit":N}, and N of a grant (any object whose "credit" is unsigned).
std::string grant_text(uint64_t offset);
std::optional<uint64_t> read_grant(std::string_view text);

// The peer's channels as the ledger needs them: its WebRTC connection.
class ChannelPort {
 public:
  virtual ~ChannelPort() = default;
  virtual bool channel_open(uint16_t id) const = 0;
  virtual Connection::WriteResult write(uint16_t id, ByteView data, bool binary) = 0;
  virtual void close_channel(uint16_t id) = 0;
  virtual size_t buffered_amount(uint16_t id) const = 0;
};

// One link stream: one data channel with its own flow control.
struct StreamState {
  std::optional<uint64_t> receiveLimit;  // for streams without credit; none = unlimited
  bool credit = false;
  uint64_t granted = kInitialCredit;
  uint64_t received = 0;
  uint64_t consumed = 0;
  uint64_t sendCredit = kInitialCredit;
  uint64_t sent = 0;
  std::deque<Bytes> inbox;
  uint64_t buffered = 0;
  bool inSessionBudget = false;
  bool remoteFinished = false;
  bool closed = false;
  bool stopped = false;
  bool sendingFinished = false;
  uint8_t users = 2;
};

// The flow control of every stream of one peer, sans IO: the peer calls it under its lock and
// waits on its state-changed notifier whenever an answer says to wait.
class StreamLedger {
 public:
  explicit StreamLedger(ChannelPort& port) : port_(port) {}

  // Remote-opened streams without credit start with a 10 MiB receive limit.
  StreamState& add(uint16_t id, bool credit, bool remote);
  StreamState* find(uint16_t id);
  // Streams with a live half (the control stream included).
  size_t in_use() const;
  // Streams nobody holds that are still open.
  size_t idle_open() const;

  void grant_one(uint16_t id);
  void grant_all();
  void grant(uint16_t id);
  void clear_inbox(uint16_t id);
  void forget(uint16_t id);

  // A message from the channel of stream `id` (the event pump).
  void receive(uint16_t id, Bytes data, bool binary);

  enum class Read { message, empty, end, reset };
  // The first queued message (Read::message), or why there is none.
  Read take(uint16_t id, Bytes& out, bool peerEnded);

  enum class Write { done, wait, closed, failed };
  // One try of writing one message; `error` carries the stack's text for Write::failed.
  Write try_write(uint16_t id, ByteView data, bool peerEnded, std::string& error);

  void stop(uint16_t id);
  // Reset by us (either half): closes the channel once.
  void reset(uint16_t id);
  void limit(uint16_t id, std::optional<uint64_t> limit, bool inBudget);
  // The channel's buffered amount fell low, or a datagram came: blocked grants get a new try.
  void retry_grants();
  void channel_closed(uint16_t id);

  uint64_t session_received() const { return sessionReceived_; }
  bool budget_tight() const { return budgetTight_; }
  bool grant_blocked() const { return grantBlocked_; }
  // Set by every change a waiting reader or writer must see; the peer clears it as it notifies.
  bool changed = false;
  bool writerWaiting = false;

 private:
  void discard(StreamState& s);
  void closeStream(uint16_t id, StreamState& s);

  ChannelPort& port_;
  std::map<uint16_t, StreamState> streams_;
  uint64_t sessionReceived_ = 0;
  bool budgetTight_ = false;
  bool grantBlocked_ = false;
};

}  // namespace kk_link::rtc::peer
