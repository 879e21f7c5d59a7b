#pragma once

#include <optional>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::server {

struct CursorSender {
  explicit CursorSender(uint8_t id) : stream(id) {}
  uint8_t stream;
  std::optional<Bytes> pending;
  std::optional<Bytes> lastSent;
  uint32_t lastCseq = 0;
  uint32_t nextCseq = 1;
  std::optional<Micros> repeatAt;
};

}  // namespace kk_link_media::server
