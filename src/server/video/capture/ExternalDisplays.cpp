#include "server/video/capture/ExternalDisplays.h"

#include "base/Log.h"
#include "server/host/http/HTTPError.h"
#include "server/host/state/StreamStatusFeed.h"
#include "server/video/capture/Displays.h"
#include "server/video/stills/JPEGEncoding.h"
#include "server/video/stills/PictureScaler.h"
#include "server/video/stream/StreamRequestOptions.h"
#include "server/video/stream/StreamRoute.h"
#include "server/video/flow/StrictTiming.h"
#include "server/video/stream/HTTPVideoSink.h"
#include "server/video/stream/VideoStreamLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo {

namespace {

HTTPError noPictureYet(uint32_t id) { return HTTPError(503, "display " + std::to_string(id) + " has no picture yet"); }

int evenAtLeast2(int64_t value) {
  value = std::max<int64_t>(value, 2);
  return static_cast<int>(value - value % 2);
}

}  // namespace

ExternalDisplay::ExternalDisplay(uint32_t id, std::optional<std::string> name, std::string kind, double scale,
                                 Clock& clock)
    : id_(id),
      name_(std::move(name)),
      kind_(std::move(kind)),
      scale_(std::isfinite(scale) && scale > 0 ? scale : 1),
      clock_(clock) {}

void ExternalDisplay::publish(platform::BGRAPicture buffer) {
  {
    std::lock_guard guard(lock);
    picture.buffer = std::move(buffer);
    picture.seq += 1;
    picture.at = clock_.wallMillisPrecise();
  }
  cond.notify_all();
}

void ExternalDisplay::changed() {
  {
    std::lock_guard guard(lock);
    if (!picture.buffer) return;
    picture.seq += 1;
    picture.at = clock_.wallMillisPrecise();
  }
  cond.notify_all();
}

void ExternalDisplay::markRemoved() {
  {
    std::lock_guard guard(lock);
    picture.removed = true;
    picture.buffer.reset();
  }
  cond.notify_all();
}

std::optional<std::pair<int, int>> ExternalDisplay::pixelSize() const {
  std::lock_guard guard(lock);
  if (!picture.buffer) return std::nullopt;
  return std::pair{picture.buffer->width, picture.buffer->height};
}

std::optional<Json> ExternalDisplay::json() const {
  auto size = pixelSize();
  if (!size) return std::nullopt;
  Json object = {
      {"id", id_},
      {"width", size->first / scale_},
      {"height", size->second / scale_},
      {"scale", scale_},
      {"main", false},
      {"asleep", false},
      {"kind", kind_},
  };
  if (name_) object["name"] = *name_;
  return object;
}

std::pair<int, int> ExternalDisplay::targetSize(int width, int height, int maxWidth) {
  int w = evenAtLeast2(std::min(width, maxWidth));
  auto h = static_cast<int64_t>(std::round(static_cast<double>(height) * w / std::max(width, 1)));
  return {w, evenAtLeast2(h)};
}

std::unique_ptr<VideoPictureSource> ExternalDisplay::source(int maxWidth) {
  if (!pixelSize()) throw noPictureYet(id_);
  return std::make_unique<ExternalDisplaySource>(shared_from_this(), maxWidth);
}

JPEGFrame ExternalDisplay::still(int maxWidth, int quality) const {
  std::optional<platform::BGRAPicture> buffer;
  {
    std::lock_guard guard(lock);
    buffer = picture.buffer;
  }
  const std::string prefix = "display " + std::to_string(id_);
  if (!buffer) throw noPictureYet(id_);
  if (!buffer->valid()) throw HTTPError(503, prefix + ": the picture can't be read");
  platform::BGRAPicture image = *buffer;
  int w = std::max(1, std::min(image.width, maxWidth));
  if (w < image.width) {
    int h = std::max(1, static_cast<int>(std::round(static_cast<double>(image.height) * w / image.width)));
    auto scaled = platform::BGRAPicture::make(w, h);
    if (!scaled.valid()) throw HTTPError(503, prefix + ": the picture can't be scaled");
    PictureScaler::scale({image.pixels->data(), image.width, image.height, image.bytesPerRow},
                         {scaled.pixels->data(), w, h, scaled.bytesPerRow});
    image = scaled;
  }
  auto data = encodeJPEG(image, quality);
  if (!data) throw HTTPError(503, prefix + ": the picture can't be encoded");
  JPEGFrame frame;
  frame.data = std::move(*data);
  frame.width = image.width;
  frame.height = image.height;
  frame.display = id_;
  return frame;
}

JPEGFrame ExternalDisplay::frame(const HTTPRequest& request) const { return Router::frameExternal(request, *this); }

JPEGFrame Router::frameExternal(const HTTPRequest& request, const ExternalDisplay& display) {
  if (request.query.contains("visible") || request.query.contains("crop")) {
    throw HTTPError(400, "display " + std::to_string(display.id()) + " is an external display: no visible= or crop=");
  }
  auto quality = request.integer("quality");
  auto maxWidth = request.integer("maxWidth");
  int q = quality ? static_cast<int>(std::clamp<int64_t>(*quality, 10, 95)) : 70;
  int w = maxWidth ? static_cast<int>(std::clamp<int64_t>(*maxWidth, 160, 3840)) : 1280;
  return display.still(w, q);
}

// ---- ExternalDisplays

ExternalDisplays& ExternalDisplays::shared() {
  static ExternalDisplays* registry = new ExternalDisplays();  // read by threads at exit
  return *registry;
}

bool ExternalDisplays::add(std::shared_ptr<ExternalDisplay> display) {
  if (!display) return false;
  auto online = Displays::online();
  if (std::find(online.begin(), online.end(), display->id()) != online.end()) return false;
  std::lock_guard guard(lock_);
  for (const auto& known : displays_) {
    if (known->id() == display->id()) return false;
  }
  displays_.push_back(std::move(display));
  return true;
}

void ExternalDisplays::remove(uint32_t id) {
  std::shared_ptr<ExternalDisplay> removed;
  {
    std::lock_guard guard(lock_);
    auto found = std::find_if(displays_.begin(), displays_.end(), [id](const auto& d) { return d->id() == id; });
    if (found == displays_.end()) return;
    removed = *found;
    displays_.erase(found);
  }
  removed->markRemoved();
}

std::shared_ptr<ExternalDisplay> ExternalDisplays::find(std::optional<int64_t> number) const {
  if (!number || *number < 0 || *number > std::numeric_limits<uint32_t>::max()) return nullptr;
  std::lock_guard guard(lock_);
  for (const auto& display : displays_) {
    if (static_cast<int64_t>(display->id()) == *number) return display;
  }
  return nullptr;
}

std::vector<std::shared_ptr<ExternalDisplay>> ExternalDisplays::all() const {
  std::vector<std::shared_ptr<ExternalDisplay>> out;
  {
    std::lock_guard guard(lock_);
    out = displays_;
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  return out;
}

Json ExternalDisplays::json() const {
  Json list = Json::array();
  for (const auto& display : all()) {
    if (auto object = display->json()) list.push_back(*object);
  }
  return list;
}

// ---- ExternalDisplaySource

ExternalDisplaySource::ExternalDisplaySource(std::shared_ptr<ExternalDisplay> display_, int maxWidth_)
    : display(std::move(display_)), maxWidth(maxWidth_) {}

uint64_t ExternalDisplaySource::changeToken() const {
  std::lock_guard guard(display->lock);
  return display->picture.seq + wakes_;
}

bool ExternalDisplaySource::waitForFrame(uint64_t after, double until) {
  auto target = display;
  Timer deadline = StrictTiming::strictTimer(display->clock(), until, [target] {
    { std::lock_guard guard(target->lock); }
    target->cond.notify_all();
  });
  std::unique_lock lock(display->lock);
  display->clock().waitUntil(lock, display->cond, until, [&] {
    return display->picture.seq + wakes_ != after || display->picture.removed;
  });
  bool removed = display->picture.removed;
  lock.unlock();
  deadline.cancel();
  return !removed;
}

void ExternalDisplaySource::wake() {
  {
    std::lock_guard guard(display->lock);
    wakes_ += 1;
  }
  display->cond.notify_all();
}

std::optional<VideoPictureID> ExternalDisplaySource::newestID() const {
  std::lock_guard guard(display->lock);
  if (!display->picture.buffer) return std::nullopt;
  return VideoPictureID{display->picture.seq, 0, 0};
}

std::optional<double> ExternalDisplaySource::newestPublishedAt() const {
  std::lock_guard guard(display->lock);
  if (!display->picture.buffer) return std::nullopt;
  return display->picture.at;
}

std::optional<VideoSourceFrame> ExternalDisplaySource::latest(const MakeBuffer& make) {
  std::optional<platform::BGRAPicture> buffer;
  uint64_t seq;
  double at;
  {
    std::lock_guard guard(display->lock);
    buffer = display->picture.buffer;
    seq = display->picture.seq;
    at = display->picture.at;
  }
  if (!buffer || !buffer->valid()) return std::nullopt;
  auto [w, h] = ExternalDisplay::targetSize(buffer->width, buffer->height, maxWidth);
  auto into = make(w, h);
  if (!into || !into->pixels || into->width != w || into->height != h ||
      into->pixels->size() < into->bytesPerRow * static_cast<size_t>(h)) {
    return std::nullopt;
  }
  PictureScaler::scale({buffer->pixels->data(), buffer->width, buffer->height, buffer->bytesPerRow},
                       {into->pixels->data(), w, h, into->bytesPerRow});
  return VideoSourceFrame{std::move(*into), VideoPictureID{seq, 0, 0}, at};
}

// ---- Routes

Router::ExternalStream Router::externalStream(const HTTPRequest& request,
                                              const std::shared_ptr<ExternalDisplay>& display,
                                              const std::string& label) {
  auto options = StreamRequestOptions::parse(request);
  auto codec = chooseCodec(options);
  int fps = streamFPS(request);
  auto maxWidthItem = request.integer("maxWidth");
  int maxWidth = maxWidthItem ? static_cast<int>(std::clamp<int64_t>(*maxWidthItem, 160, 3840)) : 1280;
  ExternalStream stream;
  stream.source = display->source(maxWidth);
  auto tuning = tuningFor(options.maxKbps);
  const std::string id = std::to_string(display->id());
  stream.headers = {{"X-Display", id}, {"X-Stream-Codec", rawValue(codec)}};
  if (options.streamID) stream.headers.emplace_back("X-Stream-Id", *options.streamID);
  auto size = display->pixelSize();
  auto [w, h] = size ? ExternalDisplay::targetSize(size->first, size->second, maxWidth) : std::pair{0, 0};
  log("display " + id + " (external): " + label + " open (" + std::to_string(w) + "x" + std::to_string(h) + " " +
      rawValue(codec) + " @" + std::to_string(fps) + " fps" +
      (options.streamID ? " stream " + *options.streamID : std::string()) + ")");
  stream.options.codec = codec;
  stream.options.label = label;
  stream.options.streamID = options.streamID;
  stream.options.interval = 1.0 / fps;
  stream.options.tuning = tuning;
  stream.options.statsInterval = 10.0;
  return stream;
}

void Router::streamExternal(const HTTPRequest& request, Connection& connection,
                            const std::shared_ptr<ExternalDisplay>& display) {
  const bool status = statusRequested(request);
  const std::string label = "video: display " + std::to_string(display->id()) + " stream";
  auto stream = externalStream(request, display, label);
  Connection::Headers headers = {{"Content-Type", connection.wire.stream}, {"Cache-Control", "no-store"}};
  headers.insert(headers.end(), stream.headers.begin(), stream.headers.end());
  if (!connection.writeHead(200, headers, false)) return;
  if (status) {
    auto feed = std::make_shared<StreamStatusFeed>(StreamStatusFeed::ready(display->id()));
    if (!startStatus(feed, connection)) return;
  }
  HTTPVideoSink sink(connection, stream.options.codec);
  videoStreamLoop(*stream.source, sink, stream.options);
}

}  // namespace kelo
