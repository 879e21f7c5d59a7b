#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "link/core/async/Notify.h"
#include "link/core/async/Watch.h"
#include "link/core/endpoint/Relays.h"
#include "link/core/relay/RelayConnection.h"

namespace kk_link::relay {

// An endpoint's relays: one connection per relay URL, each redialled with back-off while
// the client runs. The first relay up is the home relay, until it goes down.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // One packet from `peer` (32-byte id), both views into the connection's read buffer.
  struct Arrival {
    std::string_view peer;
    std::string_view packet;
  };
  // The packets of one read from the relay at `url`, in order; the views last for the call.
  using PacketSink = std::function<void(const std::string& url, std::span<const Arrival> packets)>;
  // `peer` is not (or no longer) at the relay at `url`.
  using GoneSink = std::function<void(const std::string& url, const std::string& peer)>;
  // The home relay or the set of relays up changed.
  using ChangeSink = std::function<void()>;

  struct Sinks {
    PacketSink packet;
    GoneSink gone;
    ChangeSink changed;
  };

  static std::shared_ptr<RelayClient> start(std::vector<endpoint::RelayConfig> relays, std::string secretKey,
                                            RelayDialOptions options, Sinks sinks);
  ~RelayClient();

  std::optional<std::string> home() const;
  bool is_up(const std::string& url) const;
  // Waits until the relay at `url` is up or has refused this endpoint for good, at most
  // `seconds`; whether it is up. Up means the hello is out: packets sent from then on follow
  // it, ahead of the relay's welcome, which would cost them a round trip.
  asio::awaitable<bool> wait_up(std::string url, double seconds);
  // Waits until the relay at `url` has refused this endpoint for good (it may do so after it
  // was up), or the client stopped.
  asio::awaitable<void> wait_refused(std::string url);
  std::vector<std::string> urls() const;
  // Why the last dial of `url` failed ("relay {URL}: …", token redacted), if it did.
  std::optional<std::string> last_error(const std::string& url) const;
  // Queues one packet for `peer` through `url`; false when that relay is not up. A full
  // queue drops its oldest packet.
  bool send(const std::string& url, std::string_view peer, std::string_view packet);
  // The same for `packets`, back to back, each `segment` bytes (the last may be shorter):
  // one frame each, queued together.
  bool send(const std::string& url, std::string_view peer, std::string_view packets, size_t segment);
  // Ends every connection; no sink is called afterwards. Packets already queued still go
  // (a session's close among them), each connection given `kLastWriteSeconds` for them.
  void stop();
  // Waits until every connection has ended after a stop, at most `seconds`.
  asio::awaitable<void> wait_ended(double seconds);
  static constexpr double kLastWriteSeconds = 1.0;

  // The wait before the n-th redial in a row (n from 0): 0.5 s doubling to 30 s.
  static double backoff_seconds(int n);

 private:
  struct Relay {
    endpoint::RelayConfig config;
    std::deque<std::string> queue;  // encoded send frames
    bool keepAliveDue = false;
    sync::Notify wake;
    bool up = false;
    bool serving = false;  // a connection is up and served
    // The relay refused the endpoint's token: it is not dialled again (the token cannot change).
    bool refused = false;
    std::optional<std::string> error;
  };
  RelayClient() = default;
  asio::awaitable<void> run(std::shared_ptr<Relay> r);
  // How a served connection ended: whether the relay had welcomed the endpoint, and its
  // refusal if it sent one.
  struct Ending {
    bool welcomed = false;
    std::optional<std::string> refusal;
  };
  asio::awaitable<Ending> serve(std::shared_ptr<Relay> r, RelayConnection& c);
  void setUp(Relay& r, bool up);
  bool settled(const std::string& url) const;

  std::string secretKey_;
  RelayDialOptions options_;
  Sinks sinks_;
  mutable std::mutex mutex_;  // the members below and every Relay's queue and up flag
  std::vector<std::shared_ptr<Relay>> relays_;
  std::optional<std::string> home_;
  std::atomic<bool> stopped_{false};
  sync::Watch<uint64_t> changes_;  // counts ups and downs
};

}  // namespace kk_link::relay
