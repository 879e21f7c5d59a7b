#include "platform/x11/capture/X11OwnWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace kelo::platform::X11OwnWindows {

namespace {

std::mutex lock;
std::vector<Window> windows;

struct Box {
  int x0, y0, x1, y1;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Box intersect(Box a, Box b) { return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)}; }

// Copies a 32-bit source (rows of `stride` bytes, origin at root (sx, sy)) into the grab over `box`.
void blit(XImage* image, int left, int top, const uint8_t* source, size_t stride, int sx, int sy, Box box) {
  for (int y = box.y0; y < box.y1; ++y) {
    std::memcpy(image->data + static_cast<size_t>(y - top) * static_cast<size_t>(image->bytes_per_line) +
                    static_cast<size_t>(box.x0 - left) * 4,
                source + static_cast<size_t>(y - sy) * stride + static_cast<size_t>(box.x0 - sx) * 4,
                static_cast<size_t>(box.x1 - box.x0) * 4);
  }
}

}  // namespace

void set(std::vector<Window> next) {
  std::lock_guard guard(lock);
  windows = std::move(next);
}

std::vector<Window> current() {
  std::lock_guard guard(lock);
  return windows;
}

std::vector<unsigned long> ids() {
  std::lock_guard guard(lock);
  std::vector<unsigned long> out;
  for (const auto& window : windows) out.push_back(window.id);
  return out;
}

void repaint(Display* display, XImage* image, int left, int top) {
  auto own = current();
  if (own.empty() || image->bits_per_pixel != 32) return;
  const Box grab{left, top, left + image->width, top + image->height};
  std::vector<Box> places;
  for (const auto& window : own) {
    for (const auto& place : window.places) {
      Box box = intersect(grab, {place.x, place.y, place.x + place.width, place.y + place.height});
      if (box.empty()) continue;
      places.push_back(box);
      if (place.bare.valid()) blit(image, left, top, place.bare.pixels->data(), place.bare.bytesPerRow, place.x, place.y, box);
    }
  }
  if (places.empty()) return;
  ::Window root = DefaultRootWindow(display);
  std::set<unsigned long> ours;
  for (const auto& window : own) ours.insert(window.id);
  ::Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return;
  // Bottom to top, so that upper windows paint over lower ones.
  for (unsigned i = 0; i < count; ++i) {
    if (ours.count(children[i])) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
        attributes.c_class == InputOnly) {
      continue;
    }
    const int wx = attributes.x + attributes.border_width, wy = attributes.y + attributes.border_width;
    const Box area{wx, wy, wx + attributes.width, wy + attributes.height};
    Pixmap pixmap = 0;
    for (const Box& place : places) {
      Box box = intersect(area, place);
      if (box.empty()) continue;
      if (!pixmap) pixmap = XCompositeNameWindowPixmap(display, children[i]);
      if (!pixmap) break;
      XImage* part = XGetImage(display, pixmap, box.x0 - wx, box.y0 - wy, static_cast<unsigned>(box.x1 - box.x0),
                               static_cast<unsigned>(box.y1 - box.y0), AllPlanes, ZPixmap);
      if (!part) continue;
      if (part->bits_per_pixel == 32) {
        blit(image, left, top, reinterpret_cast<const uint8_t*>(part->data), static_cast<size_t>(part->bytes_per_line),
             box.x0, box.y0, box);
      }
      XDestroyImage(part);
    }
    if (pixmap) XFreePixmap(display, pixmap);
  }
  if (children) XFree(children);
}

}  // namespace kelo::platform::X11OwnWindows
