#include "platform/x11/input/X11Pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <mutex>

namespace kelo::platform {

X11Pointer::X11Pointer(const X11Connection& connection) : connection_(connection) {
  std::lock_guard guard(connection_);
  int event = 0;
  int error = 0;
  xfixes_ = XFixesQueryExtension(connection_.get(), &event, &error) != 0;
}

std::optional<PointerLocation> X11Pointer::location() {
  std::lock_guard guard(connection_);
  Window root = 0;
  Window child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(connection_.get(), connection_.root(), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return std::nullopt;  // the pointer is on another screen
  }
  return PointerLocation{static_cast<double>(rootX), static_cast<double>(rootY)};
}

std::string X11Pointer::rgbaFromARGB(const unsigned long* pixels, size_t count) {
  std::string rgba(count * 4, '\0');
  for (size_t i = 0; i < count; ++i) {
    auto argb = static_cast<uint32_t>(pixels[i] & 0xFFFFFFFFUL);
    rgba[i * 4 + 0] = static_cast<char>((argb >> 16) & 0xFF);
    rgba[i * 4 + 1] = static_cast<char>((argb >> 8) & 0xFF);
    rgba[i * 4 + 2] = static_cast<char>(argb & 0xFF);
    rgba[i * 4 + 3] = static_cast<char>((argb >> 24) & 0xFF);
  }
  return rgba;
}

std::optional<SystemCursorPicture> X11Pointer::cursorPicture() {
  if (!xfixes_) return std::nullopt;
  std::lock_guard guard(connection_);
  XFixesCursorImage* image = XFixesGetCursorImage(connection_.get());
  if (!image) return std::nullopt;
  SystemCursorPicture picture;
  picture.serial = image->cursor_serial;
  picture.pixelWidth = image->width;
  picture.pixelHeight = image->height;
  picture.hotX = image->xhot;
  picture.hotY = image->yhot;
  picture.width = image->width;
  picture.height = image->height;
  if (image->pixels && image->width > 0 && image->height > 0) {
    picture.rgba = rgbaFromARGB(image->pixels, static_cast<size_t>(image->width) * image->height);
  }
  XFree(image);
  return picture;
}

}  // namespace kelo::platform
