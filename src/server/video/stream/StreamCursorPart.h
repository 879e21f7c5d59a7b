#pragma once

#include "server/video/cursor/ClientCursor.h"

#include <optional>
#include <string>

namespace kelo {

// The JSON body of one cursor part, the one cursor JSON of the service.
namespace StreamCursorPart {

// Compact, sorted keys; the shape's PNG in standard Base64; "{}" if it cannot be written.
std::string body(const ClientCursor& cursor, const std::optional<ClientCursorShape>& shape);

}  // namespace StreamCursorPart

}  // namespace kelo
