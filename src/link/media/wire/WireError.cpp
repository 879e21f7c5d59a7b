#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

std::string WireError::text() const {
  switch (kind) {
    case Kind::Truncated: return "truncated: wanted " + std::to_string(wanted) + " bytes";
    case Kind::BadMarker: return "bad marker " + std::to_string(nibble);
    case Kind::WrongChannel: return "wrong channel " + std::to_string(nibble);
    case Kind::Invalid: return std::string("invalid ") + field;
  }
  return "invalid";
}

}  // namespace kk_link_media::wire
