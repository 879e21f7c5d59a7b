#pragma once

#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

enum class Codec : uint8_t { h264 = 1, hevc = 2 };
enum class FrameKind : uint8_t { delta = 0, key = 1, refine = 2, keepalive = 3, recovery = 4 };

inline constexpr size_t kFrameMetaSize = 24;

// The description that travels in front of every video access unit.
struct FrameMeta {
  Codec codec = Codec::h264;
  FrameKind kind = FrameKind::delta;
  uint16_t width = 0;
  uint16_t height = 0;
  uint64_t captureUs = 0;
  uint32_t recoveryBase = 0;
  uint32_t auLen = 0;

  struct View;
  static Parsed<View> parse(ByteView payload);
  void write(Bytes& out) const;
  bool operator==(const FrameMeta&) const = default;
};

struct FrameMeta::View {
  FrameMeta meta;
  ByteView au;
};

}  // namespace kk_link_media::wire
