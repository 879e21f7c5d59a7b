#pragma once

#include <vector>

#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

enum class InputKind : uint8_t { discrete = 0, move = 1 };

// One input action; the JSON describing it is opaque to the media engine.
struct InputEvent {
  uint32_t seq = 0;
  InputKind kind = InputKind::discrete;
  Bytes json;
  bool operator==(const InputEvent&) const = default;
};

struct InputDatagram {
  struct Event {
    uint32_t seq = 0;
    InputKind kind = InputKind::discrete;
    ByteView json;
  };
  uint8_t reserved = 0;
  std::vector<Event> events;

  static Parsed<InputDatagram> parse(ByteView datagram);
  void write(Bytes& out) const;
};

}  // namespace kk_link_media::wire
