#pragma once

#include "base/async/Clock.h"
#include "base/system/Environment.h"
#include "base/text/Json.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "server/remote/LinkRtcSignaling.h"
#include "server/remote/signal/SignalSocket.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kelo {

// The signalling client: one WebSocket connection to the signalling server while remote
// access runs. It registers under a room derived from the identity key, proves the key by
// signing the server's challenge, publishes the listener's reachability and answers the
// WebRTC offers that phones send through the server. All state but `registered` lives on the
// queue "kelo-desk.signal"; every timer runs on the injected clock.
class RemoteSignal : public std::enable_shared_from_this<RemoteSignal> {
 public:
  static constexpr double pingInterval = 30;
  static constexpr double pongTimeout = 75;
  static constexpr double maxBackoff = 60;

  // A usable base URL, or why a configured one is refused. Signalling runs only over wss, or
  // ws to a loopback address.
  struct Base {
    SignalEndpoint endpoint;  // target: the base path without a trailing "/"
  };
  struct Refused {
    std::string why;
  };
  // KELO_SIGNAL_URL trimmed of blanks and tabs: none when unset, empty or "off".
  static std::optional<std::variant<Base, Refused>> baseURL(const Environment& environment = processEnvironment());
  static std::variant<Base, Refused> parseBase(const std::string& text);

  // `key` is the 97-byte identity key. Connects nothing until start().
  RemoteSignal(std::string key, Base base, Clock& clock = Clock::real(), SignalConnect connect = signalSocketConnect());
  ~RemoteSignal();
  RemoteSignal(const RemoteSignal&) = delete;
  RemoteSignal& operator=(const RemoteSignal&) = delete;

  void start();
  // Final: closes with 1001 and never reconnects. `closed`, when given, is called once the
  // close handshake is over (at once without a connection), on another thread.
  void stop(std::function<void()> closed = nullptr);
  // The listener status without its top-level "port"; sent when it differs from the last.
  void setLink(std::optional<Json> link);
  bool registered() const;
  // Called on the queue each time registration changes; set before start().
  std::function<void()> onChange;

  // Runs queued work and waits for it (tests, and stop's ordering).
  void flush();
  const std::string& room() const { return room_; }
  // The endpoint connected to: the base path, "/v1/mac/" and the room.
  SignalEndpoint endpoint() const;

  static std::string roomOf(const std::string& publicKey);
  // {"key","sig","type":"hello","v":1} over "kelodesk-relay-v1:" + nonce. Throws CryptoError.
  static std::string hello(const std::string& nonce, const std::string& key);
  static std::optional<std::string> linkMessage(std::optional<Json> link);
  static std::string closeDetail(uint16_t code, const std::string& reason);
  static bool validOfferId(const Json& id);

  // A text frame from the server as the client acts on it; none for what it ignores (text
  // that is not a JSON object, no string "type", another type, an offer id that is not 32 hex
  // digits).
  struct Message {
    enum class Kind { pong, challenge, ready, rtc } kind;
    std::optional<std::string> nonce;  // challenge: none when missing or not a string
    std::string id;                    // rtc
    std::optional<Json> offer;         // rtc: any value, none when missing
    std::optional<std::string> from;   // rtc: a string, else none
  };
  static std::optional<Message> parseMessage(const std::string& text);
  // Calls `done` once with the reply text (rtc-answer or rtc-error); `answerer` may answer on
  // any thread.
  static void rtcReply(const std::string& id, const std::optional<Json>& offer, const std::optional<std::string>& from,
                       const LinkRtcSignaling::Answer& answerer, std::function<void(std::string)> done);

 private:
  struct Connection;

  void connect();
  void received(const std::shared_ptr<Connection>& connection, const std::string& text);
  void ready();
  void startPinger();
  void offer(const Message& message);
  void dropped(const std::shared_ptr<Connection>& connection, const std::string& reason, uint16_t code,
               const std::string& closeReason);
  void setRegistered(bool on);
  std::string hostForLog() const;

  const std::string key_;
  const Base base_;
  const std::string room_;
  Clock& clock_;
  const SignalConnect connect_;
  SerialQueue queue_{"kelo-desk.signal"};

  // On the queue only.
  std::shared_ptr<Connection> control_;
  bool running_ = false;
  bool stopped_ = false;
  double backoff_ = 1.0;
  double lastPong_;
  Timer pinger_;
  Timer retry_;
  std::optional<Json> link_;
  uint64_t offerSerial_ = 0;
  std::map<uint64_t, Timer> offerTimers_;  // each offer's answer deadline

  mutable std::mutex registeredLock_;
  bool registered_ = false;
};

}  // namespace kelo
