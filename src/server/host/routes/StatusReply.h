#pragma once

#include "base/text/Json.h"
#include "platform/DisplayList.h"

namespace kelo {

// The body of GET /status: everything a client wants to know about the service at once.
// Each source is read under its own lock at its own moment; the reply is no atomic snapshot.
namespace StatusReply {

Json current();

// {"id", "width", "height", "scale", "main", "asleep", "kind"} plus "name" when it has one.
Json displayJson(const platform::DisplayInfo& display);

}  // namespace StatusReply

}  // namespace kelo
