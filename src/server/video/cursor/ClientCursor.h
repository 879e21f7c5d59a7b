#pragma once

#include "server/video/cursor/CursorImage.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kelo {

// The pointer as a client draws it: position as fractions of the display (origin top-left),
// whether it is on this display, and which shape it has.
struct ClientCursor {
  double x = 0;
  double y = 0;
  bool visible = false;
  int shapeId = 0;

  bool operator==(const ClientCursor&) const = default;
};

// A cursor picture for the client: hot spot and size as fractions of the display's width
// (hotX, width) and height (hotY, height). Shape 0 is always the built-in arrow.
struct ClientCursorShape {
  int id = 0;
  std::string png;
  double hotX = 0;
  double hotY = 0;
  double width = 0;
  double height = 0;

  // PNG of a premultiplied cursor image; nothing for an empty or invisible image.
  static std::optional<std::string> pngData(const CursorImage& image);
  // The built-in arrow sized for a display of `width` x `height` points: its visible part is
  // 1.625 % of the display's width tall, with square pixels.
  static std::optional<ClientCursorShape> builtinArrow(double width, double height);

  bool operator==(const ClientCursorShape&) const = default;
};

// How a picture source hands the client cursor to the stream loop.
class DisplayCursorFeed {
 public:
  virtual ~DisplayCursorFeed() = default;
  virtual void setOnChange(std::function<void()> handler) = 0;
  // One snapshot of the cursor and the shape stored for its shapeId, if any.
  virtual std::pair<ClientCursor, std::optional<ClientCursorShape>> currentCursor() = 0;
};

}  // namespace kelo
