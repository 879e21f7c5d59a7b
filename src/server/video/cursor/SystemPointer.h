#pragma once

#include "platform/PointerSource.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The system cursor picture as clients get it: PNG with the hot spot and size in points.
struct SystemCursorImage {
  int64_t key = 0;  // hash of the pixels, the pixel size and the hot spot; stable in-process
  std::string png;
  double hotX = 0;
  double hotY = 0;
  double width = 0;
  double height = 0;
  bool operator==(const SystemCursorImage&) const = default;
};

// Where a pointer tracker reads the pointer and the cursor picture from.
class SystemPointerProbe {
 public:
  virtual ~SystemPointerProbe() = default;
  virtual std::optional<platform::PointerLocation> location() = 0;
  virtual std::optional<SystemCursorImage> cursorImage() = 0;
};

// Reads the window system's pointer and caches the cursor picture: the same image (equal
// serial) or the same pixels cost no PNG encoding. Readings are serialised; none is slow on
// this platform, so callers read synchronously.
class SystemPointer final : public SystemPointerProbe {
 public:
  // Without a source, the current platform's pointer is read.
  explicit SystemPointer(platform::PointerSource* source = nullptr) : source_(source) {}

  static SystemPointer& shared();

  std::optional<platform::PointerLocation> location() override;
  std::optional<SystemCursorImage> cursorImage() override;

  // The PNG decodes into a picture at least one pixel wide and high.
  static bool pngReadsBack(std::string_view png);
  static int64_t keyOf(const platform::SystemCursorPicture& picture);

 private:
  platform::PointerSource& source();

  platform::PointerSource* source_;
  std::mutex lock_;
  std::optional<SystemCursorImage> cached_;
  std::optional<uint64_t> lastSerial_;
};

}  // namespace kelo
