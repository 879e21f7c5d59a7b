#pragma once

// The messages of a duplex call (text, binary and close), framed on its stream as a type byte,
// a length and the payload, and the stream's own flow of them.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "link/core/session/Rpc.h"
#include "link/core/Transport.h"

namespace kk_link::rpc {

constexpr uint64_t kDuplexReceiveLimit = 2'162'688;
constexpr size_t kDuplexMaxPayload = 1'048'576;

struct DuplexMessage {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Binary {
    std::string data;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Close {
    uint16_t code = 0;
    std::string reason;
    friend bool operator==(const Close&, const Close&) = default;
  };
  std::variant<Text, Binary, Close> value;

  // Type byte, 4-byte big-endian length, payload. Throws `InvalidArgument` over the limit.
  std::string encode() const;
  // Throws `Protocol`.
  static DuplexMessage decode(uint8_t type, std::string payload);
  friend bool operator==(const DuplexMessage&, const DuplexMessage&) = default;
};

class DuplexSender {
 public:
  explicit DuplexSender(std::unique_ptr<transport::SendHalf> send) : send_(std::move(send)) {}
  DuplexSender(DuplexSender&&) = default;
  DuplexSender& operator=(DuplexSender&&) = default;
  ~DuplexSender() {
    if (send_) send_->reset();
  }
  asio::awaitable<void> send(const DuplexMessage& message);
  asio::awaitable<void> finish();

 private:
  std::unique_ptr<transport::SendHalf> send_;
};

// The incoming side shares the response body's record and its cancel.
class DuplexReceiver {
 public:
  explicit DuplexReceiver(RpcBody body) : body_(std::move(body)) {}
  asio::awaitable<std::optional<DuplexMessage>> recv();
  void cancel() { body_.cancel(); }

 private:
  RpcBody body_;
};

struct Duplex {
  DuplexSender sender;
  DuplexReceiver receiver;
};

struct DuplexResponse {
  uint16_t status = 0;
  Headers headers;
  std::optional<Duplex> duplex;  // with status 101
  RpcBody body;                  // otherwise
};

asio::awaitable<DuplexResponse> request_duplex(session::Session session, RpcRequest request);

}  // namespace kk_link::rpc
