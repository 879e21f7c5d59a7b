#include "platform/x11/X11Pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kelo::platform {

std::optional<PointerLocation> X11Pointer::location() {
  Display* display = connection_.get();
  connection_.lock();
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  bool found = XQueryPointer(display, connection_.root(), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  connection_.unlock();
  if (!found) return std::nullopt;
  return PointerLocation{static_cast<double>(rootX), static_cast<double>(rootY)};
}

std::optional<SystemCursorPicture> X11Pointer::cursorPicture() {
  Display* display = connection_.get();
  connection_.lock();
  int event = 0, error = 0;
  XFixesCursorImage* image = XFixesQueryExtension(display, &event, &error) ? XFixesGetCursorImage(display) : nullptr;
  connection_.unlock();
  if (!image) return std::nullopt;
  SystemCursorPicture picture;
  picture.serial = image->cursor_serial;
  picture.pixelWidth = image->width;
  picture.pixelHeight = image->height;
  picture.rgba.resize(static_cast<size_t>(image->width) * image->height * 4);
  // XFixes gives premultiplied ARGB in an unsigned long per pixel.
  for (size_t i = 0; i < static_cast<size_t>(image->width) * image->height; ++i) {
    unsigned long argb = image->pixels[i];
    picture.rgba[i * 4 + 0] = static_cast<char>((argb >> 16) & 0xFF);
    picture.rgba[i * 4 + 1] = static_cast<char>((argb >> 8) & 0xFF);
    picture.rgba[i * 4 + 2] = static_cast<char>(argb & 0xFF);
    picture.rgba[i * 4 + 3] = static_cast<char>((argb >> 24) & 0xFF);
  }
  picture.hotX = image->xhot;
  picture.hotY = image->yhot;
  picture.width = image->width;
  picture.height = image->height;
  XFree(image);
  return picture;
}

}  // namespace kelo::platform
