#include "platform/virtual/screen/VirtualCapture.h"

#include "platform/virtual/screen/VirtualDisplays.h"
#include "platform/virtual/screen/VirtualWindows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace kelo::platform {

namespace {

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void fill(BGRAPicture& picture, int x0, int y0, int x1, int y1, uint32_t rgb) {
  x0 = std::clamp(x0, 0, picture.width);
  x1 = std::clamp(x1, 0, picture.width);
  y0 = std::clamp(y0, 0, picture.height);
  y1 = std::clamp(y1, 0, picture.height);
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t pixel = 0xFF000000u | rgb;  // little-endian: B, G, R, X
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(picture.row(y));
    std::fill(row + x0, row + x1, pixel);
  }
}

bool shows(const ContentFilter& filter, const WindowEntry& window) {
  auto listed = [&](uint32_t id) {
    return std::find(filter.windows.begin(), filter.windows.end(), id) != filter.windows.end();
  };
  switch (filter.kind) {
    case ContentFilter::Kind::excludingWindows:
      return !listed(window.id);
    case ContentFilter::Kind::includingWindows:
      return listed(window.id);
    case ContentFilter::Kind::singleWindow:
      return !filter.windows.empty() && filter.windows.front() == window.id;
    case ContentFilter::Kind::includingApplications:
      return std::find(filter.applications.begin(), filter.applications.end(), window.pid) !=
                 filter.applications.end() &&
             !listed(window.id);
  }
  return false;
}

// Where a block of `size` moving `speed` per step is after `step` steps along a span of
// `room`, bouncing between its ends.
double bounced(double speed, uint64_t step, double room) {
  if (!(room > 0)) return 0;
  const double travelled = std::fmod(speed * static_cast<double>(step), 2 * room);
  return travelled <= room ? travelled : 2 * room - travelled;
}

}  // namespace

class VirtualCapture::Stream final : public CaptureStream {
 public:
  Stream(VirtualCapture& owner, ContentFilter filter, CaptureConfig config,
         std::function<void(const CaptureSample&)> onSample, std::function<void(const std::string&)> onStop)
      : owner_(owner), filter_(std::move(filter)), config_(config), onSample_(std::move(onSample)),
        onStop_(std::move(onStop)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Stream() override {
    {
      std::lock_guard lock(owner_.mutex_);
      std::erase(owner_.streams_, this);
    }
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void end(const std::string& reason) {
    std::lock_guard lock(mutex_);
    endReason_ = reason;
    wake_.notify_all();
  }

 private:
  void run() {
    auto interval = std::chrono::duration<double>(1.0 / std::max(1, config_.fps));
    auto next = std::chrono::steady_clock::now();
    std::optional<uint64_t> shown;
    for (;;) {
      std::optional<std::string> ended;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, next, [&] { return quit_ || endReason_; });
        if (quit_) return;
        if (endReason_) ended = std::exchange(endReason_, std::nullopt);
      }
      if (ended) {
        if (onStop_) onStop_(*ended);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_; });
        return;
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.paused_) continue;
      }
      CaptureSample sample;
      sample.displayTime = monotonicNanos();
      uint64_t generation = owner_.windows_.generation();
      const bool inMotion = owner_.motion().has_value();
      if (shown == generation && !inMotion) {
        sample.status = static_cast<int>(SampleStatus::idle);
      } else if (auto picture = owner_.render(filter_, config_.width, config_.height, &pool_, steps_)) {
        sample.status = static_cast<int>(SampleStatus::complete);
        sample.picture = std::move(picture);
        shown = generation;
        steps_ += 1;
      } else {
        sample.status = static_cast<int>(SampleStatus::blank);
      }
      onSample_(sample);
    }
  }

  VirtualCapture& owner_;
  ContentFilter filter_;
  CaptureConfig config_;
  std::function<void(const CaptureSample&)> onSample_;
  std::function<void(const std::string&)> onStop_;
  BGRAPicturePool pool_;  // the capture thread's
  uint64_t steps_ = 0;    // pictures rendered: the motion's step
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::optional<std::string> endReason_;
  std::thread thread_;
};

VirtualCapture::~VirtualCapture() = default;

void VirtualCapture::throwIfFailing() const {
  std::lock_guard lock(mutex_);
  if (failure_) throw *failure_;
}

ShareableContent VirtualCapture::content(const std::vector<WindowEntry>& windows) {
  throwIfFailing();
  ShareableContent content;
  for (const auto& display : displays_.active()) content.displays.push_back(display.id);
  std::set<uint32_t> unlisted;
  {
    std::lock_guard lock(mutex_);
    unlisted = unlisted_;
  }
  for (const auto& app : windows_.runningApps()) content.applications.push_back(app.pid);
  for (const auto& window : windows) {
    if (unlisted.count(window.id)) continue;
    std::optional<int32_t> owner;
    if (windows_.runningApp(window.pid)) owner = window.pid;
    content.windows.push_back({window.id, owner, window.bounds});
  }
  return content;
}

ShareableContent VirtualCapture::shareableContent() { return content(windows_.onScreen()); }

ShareableContent VirtualCapture::shareableWindows() {
  auto windows = windows_.all();
  const int desktop = windows_.levels().desktopIcon;
  std::erase_if(windows, [&](const WindowEntry& window) { return window.layer <= desktop; });
  return content(windows);
}

std::optional<BGRAPicture> VirtualCapture::renderWindow(uint32_t id, int width, int height) const {
  if (width <= 0 || height <= 0) return std::nullopt;
  for (const auto& window : windows_.windows()) {
    if (window.entry.id != id) continue;
    BGRAPicture picture = BGRAPicture::make(width, height);
    fill(picture, 0, 0, width, height, window.rgb);
    const int mark = std::max(2, std::min(width, height) / 8);
    fill(picture, 0, 0, mark, mark, cornerMarkRGB);
    return picture;
  }
  return std::nullopt;
}

std::optional<BGRAPicture> VirtualCapture::render(const ContentFilter& filter, int width, int height,
                                                  BGRAPicturePool* pool, uint64_t step) const {
  std::optional<Rect> bounds;
  for (const auto& [id, rect] : windows_.displayBounds()) {
    if (id == filter.display) bounds = rect;
  }
  if (!bounds || width <= 0 || height <= 0) return std::nullopt;
  BGRAPicture picture = pool ? pool->take(width, height) : BGRAPicture::make(width, height);
  if (filter.kind == ContentFilter::Kind::excludingWindows) {
    fill(picture, 0, 0, width, height, wallpaperRGB);
  } else if (pool) {
    // What no chosen window covers stays black, as in a fresh picture.
    std::fill(picture.pixels->begin(), picture.pixels->end(), uint8_t{0});
  }
  const double sx = width / bounds->width, sy = height / bounds->height;
  auto windows = windows_.windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const auto& entry = it->entry;
    if (!entry.onScreen || !(entry.alpha > 0) || !shows(filter, entry)) continue;
    fill(picture, static_cast<int>(std::lround((entry.bounds.x - bounds->x) * sx)),
         static_cast<int>(std::lround((entry.bounds.y - bounds->y) * sy)),
         static_cast<int>(std::lround((entry.bounds.maxX() - bounds->x) * sx)),
         static_cast<int>(std::lround((entry.bounds.maxY() - bounds->y) * sy)), it->rgb);
  }
  if (auto m = motion()) {
    const double x = bounced(m->dx, step, bounds->width - m->width);
    const double y = bounced(m->dy, step, bounds->height - m->height);
    // The shade changes too, so that a step that lands where another did still differs.
    const uint32_t rgb = (m->rgb & 0xFFFF00) | ((m->rgb + step) & 0xFF);
    fill(picture, static_cast<int>(std::lround(x * sx)), static_cast<int>(std::lround(y * sy)),
         static_cast<int>(std::lround((x + m->width) * sx)), static_cast<int>(std::lround((y + m->height) * sy)), rgb);
  }
  return picture;
}

void VirtualCapture::setMotion(std::optional<VirtualMotion> motion) {
  std::lock_guard lock(mutex_);
  motion_ = motion;
}

std::optional<VirtualMotion> VirtualCapture::motion() const {
  std::lock_guard lock(mutex_);
  return motion_;
}

std::unique_ptr<CaptureStream> VirtualCapture::start(const ContentFilter& filter, const CaptureConfig& config,
                                                     std::function<void(const CaptureSample&)> onSample,
                                                     std::function<void(const std::string&)> onStop) {
  throwIfFailing();
  if (filter.kind != ContentFilter::Kind::excludingWindows) {
    std::lock_guard lock(mutex_);
    if (!nativeFilters_) throw FilterUnsupported("this desktop cannot capture chosen windows only");
  }
  auto stream = std::make_unique<Stream>(*this, filter, config, std::move(onSample), std::move(onStop));
  std::lock_guard lock(mutex_);
  streams_.push_back(stream.get());
  ++started_;
  return stream;
}

BGRAPicture VirtualCapture::screenshot(const ContentFilter& filter, const CaptureConfig& config) {
  throwIfFailing();
  if (filter.kind != ContentFilter::Kind::excludingWindows) {
    std::lock_guard lock(mutex_);
    if (!nativeFilters_) throw FilterUnsupported("this desktop cannot capture chosen windows only");
  }
  {
    std::unique_lock lock(mutex_);
    unstalled_.wait(lock, [&] { return !stalled_; });
  }
  if (filter.kind == ContentFilter::Kind::singleWindow) {
    const uint32_t id = filter.windows.empty() ? 0 : filter.windows.front();
    auto picture = renderWindow(id, config.width, config.height);
    if (!picture) throw CaptureFailure("window " + std::to_string(id) + " is gone");
    return std::move(*picture);
  }
  auto picture = render(filter, config.width, config.height, &stillPictures_);
  if (!picture) throw CaptureFailure("display " + std::to_string(filter.display) + " is gone");
  return std::move(*picture);
}

void VirtualCapture::setNativeFilters(bool available) {
  std::lock_guard lock(mutex_);
  nativeFilters_ = available;
}

void VirtualCapture::setFailure(std::optional<CaptureFailure> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void VirtualCapture::setUnlistedWindows(std::set<uint32_t> ids) {
  std::lock_guard lock(mutex_);
  unlisted_ = std::move(ids);
}

void VirtualCapture::endStreams(const std::string& reason) {
  std::lock_guard lock(mutex_);
  for (auto* stream : streams_) stream->end(reason);
}

void VirtualCapture::setStalled(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  unstalled_.notify_all();
}

void VirtualCapture::setPaused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

int VirtualCapture::streamsStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace kelo::platform
