#pragma once

#include "server/video/capture/CaptureActivity.h"
#include "server/video/cursor/ClientCursor.h"
#include "server/video/encode/VideoPixelBuffer.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace kelo {

struct VideoPictureID {
  uint64_t frame = 0;
  uint64_t overlay = 0;
  int width = 0;
  bool operator==(const VideoPictureID&) const = default;
};

struct VideoSourceFrame {
  VideoPixelBuffer buffer;
  VideoPictureID id;
  std::optional<double> publishedAt;  // ms since 1970 when the picture was stored
};

// What the stream loop pulls pictures from.
class VideoPictureSource {
 public:
  virtual ~VideoPictureSource() = default;
  // Changes whenever a new picture is stored or wake() is called.
  virtual uint64_t changeToken() const = 0;
  // Blocks until the token differs from `after`, uptime `until` passes or the source ends;
  // false only when the source has ended.
  virtual bool waitForFrame(uint64_t after, double until) = 0;
  virtual void wake() = 0;
  virtual std::optional<VideoPictureID> newestID() const = 0;
  // When the newest picture was stored, in ms since 1970; none when the source cannot tell.
  virtual std::optional<double> newestPublishedAt() const { return std::nullopt; }
  using MakeBuffer = std::function<std::optional<VideoPixelBuffer>(int width, int height)>;
  virtual std::optional<VideoSourceFrame> latest(const MakeBuffer& make) = 0;
  virtual std::optional<int> width() const = 0;
  virtual DisplayCursorFeed* cursorFeed() const = 0;
  virtual std::optional<CaptureActivityWindow> captureWindow() = 0;
};

}  // namespace kelo
