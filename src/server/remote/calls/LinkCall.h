#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace kelo {

// The service side of one link call, as the routes that take calls over the link see it.
// Every operation blocks its caller, so routes run on a service thread of their own (never on
// a link worker). The link facade's call objects are adapted to these interfaces; the byte
// stream form (StreamCall) and the in-memory pair (MemoryDuplex) stand in for them elsewhere.

// A failure of the link call or its channel; the text is what the link says.
struct LinkCallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest payload of one duplex message, either way.
inline constexpr size_t kDuplexMessageLimit = 1'048'576;

// One channel message.
struct DuplexMessage {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Binary {
    std::string bytes;
    bool operator==(const Binary&) const = default;
  };
  struct Close {
    uint16_t code = 0;
    std::string reason;
    bool operator==(const Close&) const = default;
  };
  std::variant<Text, Binary, Close> value;

  static DuplexMessage text(std::string text) { return {Text{std::move(text)}}; }
  static DuplexMessage binary(std::string bytes) { return {Binary{std::move(bytes)}}; }
  static DuplexMessage close(uint16_t code, std::string reason) { return {Close{code, std::move(reason)}}; }
  bool operator==(const DuplexMessage&) const = default;
};

// One call's request record. `path` keeps any "?" query.
struct RpcRequest {
  std::string method;
  std::string path;
  // The client asked for a duplex channel.
  bool duplex = false;
};

// A duplex channel of one call.
class LinkDuplex {
 public:
  virtual ~LinkDuplex() = default;
  // Sends one message; fails with "message of <n> bytes is over 1048576" for a payload over
  // the limit and with "duplex stream finished" after finish().
  virtual void send(const DuplexMessage& message) = 0;
  // The peer's next message; nothing at the end of the peer's stream. Fails with "duplex
  // message of <n> bytes is over 1048576" for an announced payload over the limit.
  virtual std::optional<DuplexMessage> recv() = 0;
  // Ends the sending side; the peer sees the end after the messages sent before.
  virtual void finish() = 0;
  // Wakes a waiting recv() and stops receiving: that and every later recv() give nothing or
  // fail.
  virtual void cancel() = 0;
};

// How a call is answered: once, with respond() or acceptDuplex().
class RpcResponder {
 public:
  using Headers = std::map<std::string, std::string>;
  virtual ~RpcResponder() = default;
  // Sends the head (header names lower-cased), the body, and ends the response.
  virtual void respond(uint16_t status, const Headers& headers, const std::string& body) = 0;
  // For a duplex request: sends the head with status 101 and hands back the channel. Fails
  // with "not a duplex request" for any other.
  virtual std::shared_ptr<LinkDuplex> acceptDuplex(const Headers& headers) = 0;
};

// The text of an over-limit send and receive, shared by every implementation.
std::string duplexSendTooLarge(size_t size);
std::string duplexRecvTooLarge(uint64_t size);

}  // namespace kelo
