#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "link/facade/LinkError.h"

namespace kk_link_ffi {

struct DuplexMessage {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Binary {
    Bytes data;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Close {
    uint16_t code = 0;
    std::string reason;
    friend bool operator==(const Close&, const Close&) = default;
  };
  std::variant<Text, Binary, Close> value;
  friend bool operator==(const DuplexMessage&, const DuplexMessage&) = default;
};

// A two-way message stream of one duplex call.
class LinkDuplex {
 public:
  struct Impl;
  explicit LinkDuplex(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~LinkDuplex();

  // The next message; none at the end of the stream or after `cancel`.
  std::optional<DuplexMessage> recv();
  void recv(Completion<std::optional<DuplexMessage>> done);
  void send(const DuplexMessage& message);
  void send(const DuplexMessage& message, Completion<void> done);
  void finish();
  void finish(Completion<void> done);
  // Stops reading; waiting and later `recv` calls give none.
  void cancel();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kk_link_ffi
