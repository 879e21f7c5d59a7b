#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "platform/BGRAPicture.h"
#include "server/host/http/Connection.h"
#include "server/host/http/HTTPRequest.h"
#include "server/video/stills/StillFrame.h"
#include "server/video/capture/VideoPictureSource.h"
#include "server/video/stream/VideoStreamOptions.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

// A display whose pictures a producer inside the process publishes. Streams of it wait on
// its condition and scale the newest picture themselves.
class ExternalDisplay : public std::enable_shared_from_this<ExternalDisplay> {
 public:
  ExternalDisplay(uint32_t id, std::optional<std::string> name, std::string kind, double scale,
                  Clock& clock = Clock::real());

  // Producer side.
  void publish(platform::BGRAPicture picture);
  // The producer drew into the published picture again.
  void changed();

  uint32_t id() const { return id_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::string& kind() const { return kind_; }
  double scale() const { return scale_; }
  Clock& clock() const { return clock_; }

  std::optional<std::pair<int, int>> pixelSize() const;
  // None without a picture.
  std::optional<Json> json() const;
  // 503 "display <id> has no picture yet" without a picture.
  std::unique_ptr<VideoPictureSource> source(int maxWidth);
  JPEGFrame still(int maxWidth, int quality) const;
  // GET /frame of this display.
  JPEGFrame frame(const HTTPRequest& request) const;

  // The even size a stream encodes a width x height picture at.
  static std::pair<int, int> targetSize(int width, int height, int maxWidth);

  // What the sources share with the display, under `cond`.
  struct Picture {
    std::optional<platform::BGRAPicture> buffer;
    uint64_t seq = 0;
    double at = 0;  // wall ms since 1970 of the last publication
    bool removed = false;
  };
  mutable std::mutex lock;
  std::condition_variable cond;
  Picture picture;  // guarded by `lock`

 private:
  friend class ExternalDisplays;
  void markRemoved();

  const uint32_t id_;
  const std::optional<std::string> name_;
  const std::string kind_;
  const double scale_;
  Clock& clock_;
};

// The displays that in-process producers feed, by id.
class ExternalDisplays {
 public:
  static ExternalDisplays& shared();

  // False for the id of an online real display or one already registered.
  bool add(std::shared_ptr<ExternalDisplay> display);
  void remove(uint32_t id);
  // None for no id or one outside 0...4294967295.
  std::shared_ptr<ExternalDisplay> find(std::optional<int64_t> number) const;
  std::vector<std::shared_ptr<ExternalDisplay>> all() const;
  // json() of every registered display with a picture, by ascending id.
  Json json() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<ExternalDisplay>> displays_;
};

// The picture source of one stream of an external display.
class ExternalDisplaySource final : public VideoPictureSource {
 public:
  ExternalDisplaySource(std::shared_ptr<ExternalDisplay> display, int maxWidth);

  uint64_t changeToken() const override;
  bool waitForFrame(uint64_t after, double until) override;
  void wake() override;
  std::optional<VideoPictureID> newestID() const override;
  std::optional<double> newestPublishedAt() const override;
  std::optional<VideoSourceFrame> latest(const MakeBuffer& make) override;
  std::optional<int> width() const override { return std::nullopt; }
  DisplayCursorFeed* cursorFeed() const override { return nullptr; }
  std::optional<CaptureActivityWindow> captureWindow() override { return std::nullopt; }

  const std::shared_ptr<ExternalDisplay> display;
  const int maxWidth;

 private:
  uint64_t wakes_ = 0;  // guarded by the display's lock
};

namespace Router {

struct ExternalStream {
  std::unique_ptr<VideoPictureSource> source;
  VideoStreamOptions options;
  Connection::Headers headers;
};

ExternalStream externalStream(const HTTPRequest& request, const std::shared_ptr<ExternalDisplay>& display,
                              const std::string& label);
void streamExternal(const HTTPRequest& request, Connection& connection, const std::shared_ptr<ExternalDisplay>& display);
JPEGFrame frameExternal(const HTTPRequest& request, const ExternalDisplay& display);

}  // namespace Router

}  // namespace kelo
