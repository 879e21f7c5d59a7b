#include "server/video/cursor/SystemPointer.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "server/video/stills/PNGEncoding.h"

#include <png.h>

#include <atomic>
#include <functional>

namespace kelo {

namespace {

std::atomic<bool> loggedBadPNG{false};

void mix(size_t& hash, size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); }

}  // namespace

SystemPointer& SystemPointer::shared() {
  static auto* pointer = new SystemPointer();  // read by tracker timers at exit
  return *pointer;
}

platform::PointerSource& SystemPointer::source() {
  return source_ ? *source_ : platform::Platform::current()->pointer();
}

std::optional<platform::PointerLocation> SystemPointer::location() { return source().location(); }

int64_t SystemPointer::keyOf(const platform::SystemCursorPicture& picture) {
  size_t hash = std::hash<std::string_view>{}(picture.rgba);
  mix(hash, std::hash<int>{}(picture.pixelWidth));
  mix(hash, std::hash<int>{}(picture.pixelHeight));
  mix(hash, std::hash<double>{}(picture.hotX));
  mix(hash, std::hash<double>{}(picture.hotY));
  return static_cast<int64_t>(hash);
}

std::optional<SystemCursorImage> SystemPointer::cursorImage() {
  std::lock_guard guard(lock_);
  auto picture = source().cursorPicture();
  if (!picture) {
    cached_.reset();
    lastSerial_.reset();
    return std::nullopt;
  }
  if (lastSerial_ && *lastSerial_ == picture->serial) return cached_;
  lastSerial_ = picture->serial;
  if (!(picture->width > 0) || !(picture->height > 0) || picture->pixelWidth <= 0 || picture->pixelHeight <= 0 ||
      picture->rgba.size() != static_cast<size_t>(picture->pixelWidth) * static_cast<size_t>(picture->pixelHeight) * 4) {
    cached_.reset();
    return std::nullopt;
  }
  int64_t key = keyOf(*picture);
  if (cached_ && cached_->key == key) return cached_;
  auto png = encodePNG(unpremultiplied(picture->rgba), picture->pixelWidth, picture->pixelHeight);
  if (!png || !pngReadsBack(*png)) {
    if (!loggedBadPNG.exchange(true)) {
      log("pointer: the system cursor (" + std::to_string(static_cast<int>(picture->width)) + "x" +
          std::to_string(static_cast<int>(picture->height)) + " pt, " + std::to_string(picture->pixelWidth) + "x" +
          std::to_string(picture->pixelHeight) + " px, reps [RGBA " + std::to_string(picture->pixelWidth) + "x" +
          std::to_string(picture->pixelHeight) + "]) didn't make a readable PNG; the built-in arrow stands in");
    }
    cached_.reset();
    return std::nullopt;
  }
  cached_ = SystemCursorImage{key, std::move(*png), picture->hotX, picture->hotY, picture->width, picture->height};
  return cached_;
}

bool SystemPointer::pngReadsBack(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  bool ok = image.width >= 1 && image.height >= 1;
  if (ok) {
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  }
  png_image_free(&image);
  return ok;
}

}  // namespace kelo
