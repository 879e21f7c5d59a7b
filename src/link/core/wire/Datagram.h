#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "link/core/async/AsyncMutex.h"
#include "link/core/async/Notify.h"
#include "link/core/Transport.h"
#include "link/media/wire/DatagramHeader.h"

namespace kk_link::datagram {

// First byte of every datagram: (channel << 4) | 1, channels 1 to 15; the rule is the media
// engine's, which lies below the core.
constexpr uint8_t header_for(uint8_t channel) { return kk_link_media::datagram::header_byte(channel); }
constexpr uint8_t channel_of(uint8_t b) { return kk_link_media::datagram::channel_of(b); }
constexpr bool valid_header(uint8_t b) { return kk_link_media::datagram::has_marker(b) && channel_of(b) >= 1; }
// Video, audio, input, feedback and cursor go to the media engine.
constexpr bool is_media_header(uint8_t b) { return kk_link_media::datagram::is_media_header(b); }

constexpr size_t kChannels = 16;
constexpr size_t kQueueDepth = 2048;

// Throws `InvalidArgument` "datagram channel {channel} is not 1…15".
void check_channel(unsigned channel);
std::string frame(uint8_t channel, std::string_view payload);

struct Counters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> drops{0};
};

// Sends a datagram whose header the caller set, counting it. Throws `InvalidArgument` for a
// bad header and `Datagram` with the connection's text when it is not sent.
void send_raw(transport::Conn& conn, Counters& counters, std::string_view datagram);
// Checks the channel (nothing is sent or counted for a bad one), frames and sends.
void send(transport::Conn& conn, Counters& counters, unsigned channel, std::string_view payload);

// The receive side of the application channels: one bounded queue per channel. Delivery
// never waits: a slow reader loses only its own newer datagrams.
class Mux {
 public:
  Mux();
  // Queues or drops one received (non-media) datagram.
  void deliver(std::string datagram);
  // Ends every queue; readers still get what is queued, then the end.
  void close();
  // The next datagram of `channel`, header included; nullopt once closed and empty. One
  // task at a time per channel.
  asio::awaitable<std::optional<std::string>> recv(unsigned channel);

  Counters& counters() { return *counters_; }
  std::shared_ptr<Counters> shared_counters() const { return counters_; }
  size_t queued(unsigned channel) const;

 private:
  struct Queue {
    mutable std::mutex mutex;
    std::deque<std::string> items;
    bool closed = false;
    sync::Notify wake;
    sync::AsyncMutex receiving;
  };
  std::shared_ptr<Counters> counters_;
  mutable std::shared_mutex listMutex_;
  bool open_ = true;
  std::array<std::unique_ptr<Queue>, kChannels> queues_;
};

}  // namespace kk_link::datagram
