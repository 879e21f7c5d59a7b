#include "platform/x11/capture/X11Capture.h"

#include "platform/x11/capture/X11ExcludedWindows.h"
#include "platform/x11/capture/X11OwnWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include "platform/BGRAScale.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <set>
#include <thread>

#include <unistd.h>

namespace kelo::platform {

namespace {

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The child of the root that holds `window`: the window manager's frame around it, or the
// window itself without one.
Window topLevel(Display* display, Window window, Window root) {
  for (int depth = 0; depth < 64; ++depth) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
  return 0;
}

void requireWholeDisplay(const ContentFilter& filter) {
  if (filter.kind != ContentFilter::Kind::excludingWindows) {
    throw FilterUnsupported("X11 cannot capture chosen applications only");
  }
}

}  // namespace

class X11Capture::Stream final : public CaptureStream {
 public:
  Stream(std::string displayName, Rect area, CaptureConfig config, std::function<void(const CaptureSample&)> onSample,
         std::function<void(const std::string&)> onStop)
      : grabber_(displayName), area_(area), config_(config), onSample_(std::move(onSample)),
        onStop_(std::move(onStop)) {
    Display* display = grabber_.connection().get();
    int error = 0;
    if (XDamageQueryExtension(display, &damageEvent_, &error)) {
      damage_ = XDamageCreate(display, grabber_.connection().root(), XDamageReportNonEmpty);
    }
    thread_ = std::thread([this] { run(); });
  }

  ~Stream() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (damage_) XDamageDestroy(grabber_.connection().get(), damage_);
  }

 private:
  // Whether the screen changed since the last look; without XDamage every look counts.
  bool damaged() {
    Display* display = grabber_.connection().get();
    if (!damage_) return true;
    bool any = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEvent_ + XDamageNotify) any = true;
    }
    if (any) XDamageSubtract(display, damage_, None, None);
    return any;
  }

  bool pointerMoved() {
    if (!config_.showsCursor) return false;
    Display* display = grabber_.connection().get();
    Window rootReturn = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, grabber_.connection().root(), &rootReturn, &child, &x, &y, &wx, &wy, &mask);
    bool moved = x != pointerX_ || y != pointerY_;
    pointerX_ = x;
    pointerY_ = y;
    return moved;
  }

  void run() {
    const auto interval = std::chrono::duration<double>(1.0 / std::max(1, config_.fps));
    auto next = std::chrono::steady_clock::now();
    bool first = true;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [&] { return quit_; })) return;
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // a slow grab does not make a burst afterwards
      CaptureSample sample;
      // Both are asked every tick: each drains the events it reads.
      const bool damage = damaged();
      const bool moved = pointerMoved();
      const bool changed = damage || moved || first;
      sample.displayTime = monotonicNanos();
      if (!changed) {
        sample.status = static_cast<int>(SampleStatus::idle);
        onSample_(sample);
        continue;
      }
      try {
        sample.picture = grabber_.grab(area_, config_.width, config_.height, config_.showsCursor, &pool_);
        sample.status = static_cast<int>(SampleStatus::complete);
        first = false;
      } catch (const std::exception& error) {
        if (onStop_) onStop_(error.what());
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_; });
        return;
      }
      onSample_(sample);
    }
  }

  X11Grabber grabber_;
  BGRAPicturePool pool_;  // the capture thread's
  Rect area_;
  CaptureConfig config_;
  std::function<void(const CaptureSample&)> onSample_;
  std::function<void(const std::string&)> onStop_;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  int pointerX_ = -1, pointerY_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread thread_;
};

X11Capture::X11Capture(std::string displayName, const X11Displays& displays, const X11Windows& windows,
                       const X11CompositeRedirect& redirect)
    : displayName_(std::move(displayName)), displays_(displays), windows_(windows), composite_(redirect.connection()) {}

X11Capture::~X11Capture() = default;

ShareableContent X11Capture::shareableWindows() {
  ShareableContent content;
  for (const auto& display : displays_.active()) content.displays.push_back(display.id);
  std::set<int32_t> pids;
  const int desktop = windows_.levels().desktopIcon;
  for (const auto& window : windows_.onScreen()) {
    if (window.layer <= desktop) continue;
    std::optional<int32_t> owner;
    if (window.pid > 0) owner = window.pid;
    content.windows.push_back({window.id, owner, window.bounds});
    if (window.pid > 0 && pids.insert(window.pid).second) content.applications.push_back(window.pid);
  }
  return content;
}

std::string X11Capture::noPictureReason(uint32_t id) {
  const std::string named = "window " + std::to_string(id);
  auto entry = windows_.window(id);
  if (!entry) return "the X server has no " + named;
  if (entry->minimized) return named + " is minimized";
  if (windows_.onOtherDesktop(id)) return named + " is on another desktop or workspace";
  if (!entry->onScreen) return named + " is not mapped: its application does not show it";
  return "the X server has no picture of " + named + " yet";
}

BGRAPicture X11Capture::windowPicture(uint32_t id, const CaptureConfig& config) {
  if (!composite_) throw FilterUnsupported("this X server has no Composite extension to picture one window");
  Display* display = composite_->get();
  std::lock_guard lock(stillLock_);
  composite_->lock();
  struct Unlock {
    const X11Connection& connection;
    ~Unlock() { connection.unlock(); }
  } unlock{*composite_};
  const Window frame = topLevel(display, id, composite_->root());
  XWindowAttributes attributes{};
  if (!frame || !XGetWindowAttributes(display, frame, &attributes) || attributes.map_state != IsViewable) {
    throw CaptureFailure("window " + std::to_string(id) + " is not shown");
  }
  if (X11ExcludedWindows::marked(display, frame)) return BGRAPicture::make(config.width, config.height);
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, frame);
  XImage* image = pixmap ? XGetImage(display, pixmap, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)
                         : nullptr;
  if (pixmap) XFreePixmap(display, pixmap);
  if (!image) throw CaptureFailure("window " + std::to_string(id) + " has no picture");
  struct Release {
    XImage* image;
    ~Release() { XDestroyImage(image); }
  } release{image};
  if (image->bits_per_pixel != 32) throw CaptureFailure("window " + std::to_string(id) + " is not a 32-bit picture");
  return scaleBGRA(reinterpret_cast<const uint8_t*>(image->data), static_cast<size_t>(image->bytes_per_line),
                   image->width, image->height, config.width, config.height);
}

Rect X11Capture::areaOf(uint32_t display) const {
  for (const auto& [info, bounds] : displays_.withBounds()) {
    if (info.id == display) return bounds;
  }
  throw CaptureFailure("display " + std::to_string(display) + " is gone");
}

ShareableContent X11Capture::shareableContent() {
  ShareableContent content;
  for (const auto& display : displays_.active()) content.displays.push_back(display.id);
  std::set<int32_t> pids;
  // Only what filters name: window ids and their owners. X11 filters exclude nothing, so
  // the geometry of each window is not worth its round trips here.
  // The border's windows are the window manager's to ignore, but ours to leave out.
  const auto me = static_cast<int32_t>(::getpid());
  for (unsigned long id : X11OwnWindows::ids()) {
    content.windows.push_back({static_cast<uint32_t>(id), me, {}});
    if (pids.insert(me).second) content.applications.push_back(me);
  }
  for (const auto& [id, pid] : windows_.clients()) {
    std::optional<int32_t> owner;
    if (pid > 0) owner = pid;
    content.windows.push_back({id, owner, {}});
    if (pid > 0 && pids.insert(pid).second) content.applications.push_back(pid);
  }
  return content;
}

std::unique_ptr<CaptureStream> X11Capture::start(const ContentFilter& filter, const CaptureConfig& config,
                                                 std::function<void(const CaptureSample&)> onSample,
                                                 std::function<void(const std::string&)> onStop) {
  requireWholeDisplay(filter);
  return std::make_unique<Stream>(displayName_, areaOf(filter.display), config, std::move(onSample), std::move(onStop));
}

BGRAPicture X11Capture::screenshot(const ContentFilter& filter, const CaptureConfig& config) {
  if (filter.kind == ContentFilter::Kind::singleWindow) {
    if (filter.windows.empty()) throw CaptureFailure("no window to picture");
    return windowPicture(filter.windows.front(), config);
  }
  requireWholeDisplay(filter);
  const Rect area = areaOf(filter.display);
  std::lock_guard lock(stillLock_);
  if (!stills_) stills_ = std::make_unique<X11Grabber>(displayName_);
  return stills_->grab(area, config.width, config.height, config.showsCursor, &stillPictures_);
}

}  // namespace kelo::platform
