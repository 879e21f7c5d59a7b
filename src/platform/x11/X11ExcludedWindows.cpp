#include "platform/x11/X11ExcludedWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>

namespace kelo::platform::X11ExcludedWindows {
namespace {

bool carriesMark(Display* display, Window window, Atom mark) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, mark, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success) {
    return false;
  }
  bool on = false;
  if (data && count > 0) {
    // Format 32 arrives as longs whatever the wire size.
    if (format == 32) on = *reinterpret_cast<const unsigned long*>(data) != 0;
    else if (format == 8) on = data[0] != 0 && data[0] != '0';
    else on = true;
  }
  if (data) XFree(data);
  return on;
}

// The client inside a frame sits one or two levels down (frame, then sometimes a wrapper).
bool markedWithin(Display* display, Window window, Atom mark, int depth) {
  if (carriesMark(display, window, mark)) return true;
  if (depth == 0) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = markedWithin(display, children[i], mark, depth - 1);
  if (children) XFree(children);
  return found;
}

constexpr int frameDepth = 2;

}  // namespace

bool marked(Display* display, unsigned long window) {
  Atom mark = XInternAtom(display, markName, True);
  return mark != None && markedWithin(display, window, mark, frameDepth);
}

std::vector<Box> shown(Display* display) {
  std::vector<Box> boxes;
  // An atom nobody interned cannot be on any window.
  Atom mark = XInternAtom(display, markName, True);
  if (mark == None) return boxes;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return boxes;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (!markedWithin(display, children[i], mark, frameDepth)) continue;
    const int border = attributes.border_width;
    boxes.push_back({attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border});
  }
  if (children) XFree(children);
  return boxes;
}

void blacken(uint8_t* pixels, size_t bytesPerRow, int width, int height, int left, int top,
             const std::vector<Box>& boxes) {
  for (const Box& box : boxes) {
    const int x0 = std::max(box.x - left, 0), x1 = std::min(box.x + box.width - left, width);
    const int y0 = std::max(box.y - top, 0), y1 = std::min(box.y + box.height - top, height);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int y = y0; y < y1; ++y) {
      std::memset(pixels + bytesPerRow * static_cast<size_t>(y) + static_cast<size_t>(x0) * 4, 0,
                  static_cast<size_t>(x1 - x0) * 4);
    }
  }
}

}  // namespace kelo::platform::X11ExcludedWindows
