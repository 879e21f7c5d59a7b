#pragma once

#include <cstdint>

namespace kelo {

// A process-wide shape id for each distinct system cursor picture, so every stream names the
// same picture alike. Ids are above 1,000,000 (0 is the built-in arrow) and never reused.
namespace SystemCursorShapeIDs {

int id(int64_t key);

}  // namespace SystemCursorShapeIDs

}  // namespace kelo
