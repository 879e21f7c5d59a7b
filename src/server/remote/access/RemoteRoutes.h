#pragma once

#include <string>
#include <string_view>

namespace kelo::RemoteBodies {

// The value of a switch route's body {"enabled": bool}; throws HTTPError 400 "body must be a
// JSON object" or "enabled must be a boolean".
bool switchValue(std::string_view body);
// The device id of POST /remote/devices/remove's body {"id": "…"}; throws HTTPError 400 "body
// must be a JSON object" or "id is required".
std::string removedId(std::string_view body);

}  // namespace kelo::RemoteBodies
