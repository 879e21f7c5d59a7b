#include "platform/x11/X11BorderOverlay.h"

#include "platform/x11/X11Connection.h"
#include "platform/x11/capture/X11OwnWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>

namespace kelo::platform {

struct X11BorderOverlay::State {
  Display* display = nullptr;
  int randrEvent = 0;
  bool shown = false;
  std::string text;
  BGRAPicture capsule;
  struct Placed {
    Window window = 0;
    int width = 0;
    int height = 0;
    int capsuleX = 0;
    int capsuleY = 0;
    // With a compositing manager: a 32-bit window whose ring has a shadow and breathes.
    Visual* visual = nullptr;
    Colormap colormap = 0;
  };
  std::vector<Placed> windows;
  std::chrono::steady_clock::time_point shownAt = std::chrono::steady_clock::now();

  bool breathing() const {
    for (const auto& placed : windows) {
      if (placed.visual) return true;
    }
    return false;
  }

  // The ring's opacity now: from 1 to 0.55 and back every 3.2 s, easing in and out.
  double opacity() const {
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - shownAt).count();
    double phase = std::fmod(t, 2 * breathSeconds) / breathSeconds;
    double u = phase <= 1 ? phase : 2 - phase;
    return 1 - (1 - minimumOpacity) * (1 - std::cos(M_PI * u)) / 2;
  }

  // The ring and its inner shadow in premultiplied ARGB, band by band.
  void paintRing(const Placed& placed) {
    const double alpha = opacity();
    const int band = ringWidth + shadowRadius;
    // One colour per distance from the edge, worked out once per frame.
    std::vector<uint32_t> colours(static_cast<size_t>(band));
    for (int depth = 0; depth < band; ++depth) {
      double a = depth < ringWidth ? alpha : alpha * std::pow(1.0 - (depth - ringWidth + 0.5) / shadowRadius, 2);
      auto scale = [&](unsigned channel) { return static_cast<uint32_t>(std::lround(channel * a)); };
      colours[static_cast<size_t>(depth)] =
          scale(255) << 24 | scale((orange >> 16) & 0xFF) << 16 | scale((orange >> 8) & 0xFF) << 8 | scale(orange & 0xFF);
    }
    auto pixelAt = [&](int depth) { return colours[static_cast<size_t>(std::clamp(depth, 0, band - 1))]; };
    struct Band {
      int x, y, width, height;
      bool horizontal;
      bool far;
    };
    const Band bands[] = {{0, 0, placed.width, band, true, false},
                          {0, placed.height - band, placed.width, band, true, true},
                          {0, band, band, placed.height - 2 * band, false, false},
                          {placed.width - band, band, band, placed.height - 2 * band, false, true}};
    GC gc = XCreateGC(display, placed.window, 0, nullptr);
    for (const auto& b : bands) {
      if (b.width <= 0 || b.height <= 0) continue;
      std::vector<uint32_t> pixels(static_cast<size_t>(b.width) * static_cast<size_t>(b.height));
      for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x) {
          int along = b.horizontal ? y : x;
          int depth = b.far ? band - 1 - along : along;
          // Corners of the side bands: the nearer edge of the top or bottom band counts too.
          if (!b.horizontal) depth = std::min(depth, std::min(b.y + y, placed.height - 1 - (b.y + y)));
          pixels[static_cast<size_t>(y) * static_cast<size_t>(b.width) + static_cast<size_t>(x)] = pixelAt(depth);
        }
      }
      XImage* image = XCreateImage(display, placed.visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                   static_cast<unsigned>(b.width), static_cast<unsigned>(b.height), 32, b.width * 4);
      if (!image) continue;
      XPutImage(display, placed.window, gc, image, 0, 0, b.x, b.y, static_cast<unsigned>(b.width),
                static_cast<unsigned>(b.height));
      image->data = nullptr;
      XDestroyImage(image);
    }
    XFreeGC(display, gc);
  }

  void clear() {
    if (!display) return;
    X11OwnWindows::set({});
    for (const auto& placed : windows) {
      XDestroyWindow(display, placed.window);
      if (placed.colormap) XFreeColormap(display, placed.colormap);
    }
    windows.clear();
    // Synced, so that whoever waited for the hide finds the windows gone.
    XSync(display, False);
  }

  void paint(const Placed& placed) {
    if (placed.visual) paintRing(placed);
    const int depth = placed.visual ? 32 : 24;
    if (!capsule.valid() || (!placed.visual && DefaultDepth(display, DefaultScreen(display)) != 24)) return;
    XImage* image = XCreateImage(display, placed.visual ? placed.visual : DefaultVisual(display, DefaultScreen(display)),
                                 static_cast<unsigned>(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(capsule.pixels->data()),
                                 static_cast<unsigned>(capsule.width), static_cast<unsigned>(capsule.height), 32,
                                 static_cast<int>(capsule.bytesPerRow));
    if (!image) return;
    GC gc = XCreateGC(display, placed.window, 0, nullptr);
    XPutImage(display, placed.window, gc, image, 0, 0, placed.capsuleX, placed.capsuleY,
              static_cast<unsigned>(capsule.width), static_cast<unsigned>(capsule.height));
    XFreeGC(display, gc);
    image->data = nullptr;  // the picture owns the pixels
    XDestroyImage(image);
  }

  // What the root shows at a place, before a window of ours covers it.
  BGRAPicture bare(int x, int y, int width, int height) {
    BGRAPicture out;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    if (image->bits_per_pixel == 32) {
      out = BGRAPicture::make(width, height);
      for (int row = 0; row < height; ++row) {
        std::memcpy(out.row(row), image->data + static_cast<size_t>(row) * static_cast<size_t>(image->bytes_per_line),
                    static_cast<size_t>(width) * 4);
      }
    }
    XDestroyImage(image);
    return out;
  }

  void shape(Window window, int width, int height, int capsuleX, int capsuleY, int band) {
    Pixmap mask = XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height), 1);
    GC gc = XCreateGC(display, mask, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, mask, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSetForeground(display, gc, 1);
    const auto w = static_cast<unsigned short>(band);
    XRectangle ring[] = {{0, 0, static_cast<unsigned short>(width), w},
                         {0, static_cast<short>(height - w), static_cast<unsigned short>(width), w},
                         {0, 0, w, static_cast<unsigned short>(height)},
                         {static_cast<short>(width - w), 0, w, static_cast<unsigned short>(height)}};
    XFillRectangles(display, mask, gc, ring, 4);
    if (capsule.valid()) {
      // A capsule: a box with half-circle ends.
      int cw = capsule.width;
      int ch = capsule.height;
      int radius = ch / 2;
      XFillRectangle(display, mask, gc, capsuleX + radius, capsuleY, static_cast<unsigned>(std::max(0, cw - 2 * radius)),
                     static_cast<unsigned>(ch));
      XFillArc(display, mask, gc, capsuleX, capsuleY, static_cast<unsigned>(ch), static_cast<unsigned>(ch), 0, 360 * 64);
      XFillArc(display, mask, gc, capsuleX + cw - ch, capsuleY, static_cast<unsigned>(ch), static_cast<unsigned>(ch), 0,
               360 * 64);
    }
    XFreeGC(display, gc);
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreePixmap(display, mask);
    // Clicks go through to what lies below.
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }

  void rebuild() {
    clear();
    if (!shown || !display) return;
    Window root = DefaultRootWindow(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    std::vector<XRectangle> areas;
    for (int i = 0; i < count; ++i) {
      areas.push_back({static_cast<short>(monitors[i].x), static_cast<short>(monitors[i].y),
                       static_cast<unsigned short>(monitors[i].width), static_cast<unsigned short>(monitors[i].height)});
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (areas.empty()) {
      areas.push_back({0, 0, static_cast<unsigned short>(DisplayWidth(display, DefaultScreen(display))),
                       static_cast<unsigned short>(DisplayHeight(display, DefaultScreen(display)))});
    }
    const long pid = static_cast<long>(::getpid());
    std::vector<X11OwnWindows::Window> own;
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // A compositing manager blends 32-bit windows: the ring then gets its shadow and breathes.
    XVisualInfo argb{};
    const bool composited =
        XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != None &&
        XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &argb);
    shownAt = std::chrono::steady_clock::now();
    for (const auto& area : areas) {
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      attributes.event_mask = ExposureMask;
      unsigned long mask = CWOverrideRedirect | CWBackPixel | CWEventMask;
      Placed placed;
      if (composited) {
        placed.visual = argb.visual;
        placed.colormap = XCreateColormap(display, root, argb.visual, AllocNone);
        attributes.colormap = placed.colormap;
        attributes.background_pixel = 0;
        attributes.border_pixel = 0;
        mask |= CWColormap | CWBorderPixel;
      } else {
        attributes.background_pixel = orange;
      }
      Window window = XCreateWindow(display, root, area.x, area.y, area.width, area.height, 0,
                                    composited ? 32 : CopyFromParent, InputOutput,
                                    composited ? argb.visual : CopyFromParent, mask, &attributes);
      XClassHint hint{const_cast<char*>("kelo-desk-border"), const_cast<char*>(windowClass)};
      XSetClassHint(display, window, &hint);
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      XChangeProperty(display, window, XA_WM_NAME, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      placed.window = window;
      placed.width = area.width;
      placed.height = area.height;
      placed.capsuleX = static_cast<int>(std::lround(area.width / 2.0 - capsule.width / 2.0));
      placed.capsuleY = 10;
      const int w = composited ? ringWidth + shadowRadius : ringWidth;
      shape(window, area.width, area.height, placed.capsuleX, placed.capsuleY, w);
      X11OwnWindows::Window record{window, {}};
      for (auto [x, y, width, height] : {std::array<int, 4>{0, 0, area.width, w},
                                         std::array<int, 4>{0, area.height - w, area.width, w},
                                         std::array<int, 4>{0, w, w, area.height - 2 * w},
                                         std::array<int, 4>{area.width - w, w, w, area.height - 2 * w},
                                         std::array<int, 4>{placed.capsuleX, placed.capsuleY, capsule.width,
                                                            capsule.height}}) {
        if (width <= 0 || height <= 0) continue;
        record.places.push_back({area.x + x, area.y + y, width, height, bare(area.x + x, area.y + y, width, height)});
      }
      own.push_back(std::move(record));
      XMapRaised(display, window);
      windows.push_back(placed);
    }
    XSync(display, False);
    X11OwnWindows::set(std::move(own));
  }
};

X11BorderOverlay::~X11BorderOverlay() {
  {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void X11BorderOverlay::post(std::function<void(State&)> work) {
  std::lock_guard guard(lock_);
  if (broken_) return;
  if (!thread_.joinable()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      broken_ = true;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  jobs_.push_back(std::move(work));
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
}

void X11BorderOverlay::show(const std::string& text, const BGRAPicture& capsule) {
  // The thread keeps its own copy: the pixels are painted long after this call.
  BGRAPicture copy = capsule;
  if (capsule.pixels) copy.pixels = std::make_shared<std::vector<uint8_t>>(*capsule.pixels);
  post([text, copy](State& state) {
    state.shown = true;
    state.text = text;
    state.capsule = copy;
    state.rebuild();
  });
}

void X11BorderOverlay::hide() {
  post([](State& state) {
    state.shown = false;
    state.rebuild();
  });
}

void X11BorderOverlay::settle() {
  std::mutex doneLock;
  std::condition_variable doneWake;
  bool done = false;
  {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) return;
  }
  post([&](State&) {
    std::lock_guard guard(doneLock);
    done = true;
    doneWake.notify_all();
  });
  std::unique_lock guard(doneLock);
  doneWake.wait(guard, [&] { return done; });
}

void X11BorderOverlay::run() {
  State state;
  state.display = X11Connection::openDisplay(displayName_);
  if (state.display) {
    int error = 0;
    if (XRRQueryExtension(state.display, &state.randrEvent, &error)) {
      XRRSelectInput(state.display, DefaultRootWindow(state.display), RRScreenChangeNotifyMask);
    }
  }
  for (;;) {
    std::deque<std::function<void(State&)>> jobs;
    {
      std::lock_guard guard(lock_);
      if (stopping_) break;
      jobs.swap(jobs_);
    }
    // Without a display the jobs still run, so that waiters are answered; they draw nothing.
    for (auto& job : jobs) job(state);
    if (!state.display) {
      pollfd fd{wake_[0], POLLIN, 0};
      ::poll(&fd, 1, -1);
    } else {
      while (XPending(state.display)) {
        XEvent event;
        XNextEvent(state.display, &event);
        if (event.type == Expose && event.xexpose.count == 0) {
          for (const auto& placed : state.windows) {
            if (placed.window == event.xexpose.window) state.paint(placed);
          }
          XFlush(state.display);
        } else if (state.randrEvent && event.type == state.randrEvent + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&event);
          state.rebuild();
        }
      }
      pollfd fds[2] = {{ConnectionNumber(state.display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, state.breathing() ? breathFrameMillis : -1) == 0) {
        for (const auto& placed : state.windows) {
          if (placed.visual) state.paintRing(placed);
        }
        XFlush(state.display);
      }
    }
    char buffer[64];
    while (::read(wake_[0], buffer, sizeof buffer) > 0) {
    }
  }
  if (state.display) {
    state.clear();
    XCloseDisplay(state.display);
  }
}

}  // namespace kelo::platform
