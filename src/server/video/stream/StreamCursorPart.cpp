#include "server/video/stream/StreamCursorPart.h"

#include "base/text/Encoding.h"
#include "base/text/Json.h"

namespace kelo {

std::string StreamCursorPart::body(const ClientCursor& cursor,
                                   const std::optional<ClientCursorShape>& shape) {
  Json out = {{"x", cursor.x}, {"y", cursor.y}, {"visible", cursor.visible},
              {"shapeId", cursor.shapeId}};
  if (shape) {
    out["shape"] = {{"id", shape->id},         {"png", base64Encode(shape->png)},
                    {"hotX", shape->hotX},     {"hotY", shape->hotY},
                    {"width", shape->width},   {"height", shape->height}};
  }
  return JsonWriter::compact(out);
}

}  // namespace kelo
