#include "platform/x11/capture/X11Grabber.h"

#include "platform/x11/capture/X11ExcludedWindows.h"
#include "platform/x11/capture/X11OwnWindows.h"

#include "platform/BGRAScale.h"
#include "platform/ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelo::platform {

struct X11Grabber::Segment {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  int width = 0;
  int height = 0;
  bool attached = false;

  ~Segment() {
    if (attached) XShmDetach(display, &info);
    if (image) XDestroyImage(image);  // the data pointer is the segment: detach it first
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

X11Grabber::X11Grabber(const std::string& displayName) : connection_(displayName) {
  windows_ = X11Connection::openXcb(displayName);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  useShm_ = XShmQueryVersion(connection_.get(), &major, &minor, &pixmaps);
}

X11Grabber::~X11Grabber() {
  if (windows_) xcb_disconnect(windows_);
  if (segment_) {
    segment_.reset();
    XSync(connection_.get(), False);
  }
}

void X11Grabber::ensureSegment(int width, int height) {
  if (segment_ && segment_->width == width && segment_->height == height) return;
  segment_.reset();
  Display* display = connection_.get();
  auto segment = std::make_unique<Segment>();
  segment->display = display;
  const int screen = DefaultScreen(display);
  segment->image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                   ZPixmap, nullptr, &segment->info, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height));
  if (!segment->image) throw CaptureFailure("the X server cannot make a shared image");
  // The segment is removed at once: it lives while attached and goes with the last detach,
  // so a crash leaves nothing behind.
  segment->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(segment->image->bytes_per_line) * static_cast<size_t>(height),
                               IPC_CREAT | 0600);
  if (segment->info.shmid < 0) throw CaptureFailure("no shared memory for the capture");
  segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
  segment->image->data = segment->info.shmaddr;
  segment->info.readOnly = False;
  if (segment->info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    segment->image->data = nullptr;
    throw CaptureFailure("cannot map shared memory for the capture");
  }
  segment->attached = XShmAttach(display, &segment->info);
  XSync(display, False);
  shmctl(segment->info.shmid, IPC_RMID, nullptr);
  if (!segment->attached) {
    segment->image->data = nullptr;
    throw CaptureFailure("the X server cannot attach the shared image");
  }
  segment->width = width;
  segment->height = height;
  segment_ = std::move(segment);
}

BGRAPicture X11Grabber::grab(const Rect& area, int width, int height, bool showsCursor, BGRAPicturePool* pool) {
  Display* display = connection_.get();
  const int w = static_cast<int>(area.width), h = static_cast<int>(area.height);
  if (w <= 0 || h <= 0) throw CaptureFailure("the display has no area");
  // Asked before and after the image, so a window mapped or unmapped meanwhile is covered too.
  checkWindowsConnection();
  std::vector<X11ExcludedWindows::Box> excluded = X11ExcludedWindows::shown(windows_);
  XImage* image = nullptr;
  XImage* owned = nullptr;
  if (useShm_) {
    ensureSegment(w, h);
    if (XShmGetImage(display, connection_.root(), segment_->image, static_cast<int>(area.x), static_cast<int>(area.y),
                     AllPlanes)) {
      image = segment_->image;
    } else {
      // A server that cannot read our segment (another IPC namespace, as across containers)
      // still answers plain image requests; it stays on them.
      useShm_ = false;
      segment_.reset();
      XSync(display, False);
    }
  }
  if (!image) {
    owned = XGetImage(display, connection_.root(), static_cast<int>(area.x), static_cast<int>(area.y),
                      static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!owned) throw CaptureFailure("XGetImage failed");
    image = owned;
  }
  if (image->bits_per_pixel != 32) {
    if (owned) XDestroyImage(owned);
    throw CaptureFailure("the X screen is not 32 bits per pixel");
  }
  // The service's own windows (the automation border) never show in its pictures.
  X11OwnWindows::repaint(display, image, static_cast<int>(area.x), static_cast<int>(area.y));
  // Windows that show pairing codes never reach a stream or a still.
  for (const auto& box : X11ExcludedWindows::shown(windows_)) excluded.push_back(box);
  // A connection that broke during the questions answered nothing: the picture is not handed out.
  if (xcb_connection_has_error(windows_)) {
    if (owned) XDestroyImage(owned);
    checkWindowsConnection();
  }
  X11ExcludedWindows::blacken(reinterpret_cast<uint8_t*>(image->data), static_cast<size_t>(image->bytes_per_line), w,
                              h, static_cast<int>(area.x), static_cast<int>(area.y), excluded);
  // The server's bytes are copied (or scaled) out at once: the segment is refilled by the
  // next grab while pictures handed out stay readable.
  BGRAPicture picture = pool ? pool->take(width, height) : BGRAPicture::make(width, height);
  scaleBGRA(reinterpret_cast<const uint8_t*>(image->data), static_cast<size_t>(image->bytes_per_line), w, h, picture);
  if (owned) XDestroyImage(owned);
  if (showsCursor) drawCursor(picture, area);
  return picture;
}

void X11Grabber::checkWindowsConnection() {
  if (!xcb_connection_has_error(windows_)) return;
  // A server that went away breaks the Xlib connection too, whose loss ends the process in
  // order; a server that only refused this connection fails the grab.
  XSync(connection_.get(), False);
  throw CaptureFailure("cannot ask the X server which windows stay out of pictures");
}

void X11Grabber::drawCursor(BGRAPicture& picture, const Rect& area) const {
  XFixesCursorImage* cursor = XFixesGetCursorImage(connection_.get());
  if (!cursor) return;
  // The pointer's spot scales with the picture; its image keeps its size.
  const int left = static_cast<int>((cursor->x - area.x) * picture.width / area.width) - cursor->xhot;
  const int top = static_cast<int>((cursor->y - area.y) * picture.height / area.height) - cursor->yhot;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= picture.height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= picture.width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      const auto argb = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const unsigned alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* pixel = picture.row(y) + static_cast<size_t>(x) * 4;
      const uint8_t source[3] = {static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb >> 16)};
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(source[c] + pixel[c] * (255 - alpha) / 255);
    }
  }
  XFree(cursor);
}

}  // namespace kelo::platform
