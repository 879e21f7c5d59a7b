#include "server/video/cursor/ClientCursor.h"

#include "server/video/stills/PNGEncoding.h"

#include <mutex>

namespace kelo {

namespace {

// Drawn once per process at this visible height and scaled per display by the client.
constexpr int arrowVisibleHeight = 52;
// The arrow's visible height as a share of the display's width.
constexpr double arrowShareOfWidth = 0.01625;

struct ArrowCache {
  CursorImage cursor;
  std::string png;
};

std::mutex arrowLock;
std::optional<ArrowCache> arrowCache;

}  // namespace

std::optional<std::string> ClientCursorShape::pngData(const CursorImage& image) {
  if (image.width == 0 || image.height == 0 || image.visibleHeight == 0) return std::nullopt;
  return encodePNG(unpremultiplied(image.rgba), image.width, image.height);
}

std::optional<ClientCursorShape> ClientCursorShape::builtinArrow(double width, double height) {
  std::optional<ArrowCache> arrow;
  {
    std::lock_guard guard(arrowLock);
    if (!arrowCache) {
      auto cursor = CursorImage::arrow(arrowVisibleHeight);
      // A failed encoding stores nothing, so the next call tries again.
      if (auto png = pngData(cursor)) arrowCache = ArrowCache{std::move(cursor), std::move(*png)};
    }
    arrow = arrowCache;
  }
  if (!arrow || !(width > 0) || !(height > 0) || arrow->cursor.visibleHeight == 0) {
    return std::nullopt;
  }
  double s = arrowShareOfWidth / arrow->cursor.visibleHeight;
  double aspect = width / height;
  ClientCursorShape shape;
  shape.id = 0;
  shape.png = std::move(arrow->png);
  shape.hotX = arrow->cursor.hotspotX * s;
  shape.hotY = arrow->cursor.hotspotY * s * aspect;
  shape.width = arrow->cursor.width * s;
  shape.height = arrow->cursor.height * s * aspect;
  return shape;
}

}  // namespace kelo
