#pragma once

#include "base/system/Environment.h"
#include "server/host/http/Connection.h"
#include "server/host/http/StreamWire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The wire form of GET /audio: its headers and one multipart part per Opus packet.
namespace AudioWire {

// Off when KELO_AUDIO, trimmed of spaces and tabs and lower-cased, is "off", "0", "false" or
// "no"; on otherwise and without the variable.
bool enabled(const Environment& environment);
bool enabledValue(std::string_view value);

Connection::Headers responseHeaders(const std::optional<std::string>& cookie, std::optional<int64_t> videoOffsetMs,
                                    const StreamWire& wire);
std::string part(std::string_view packet, uint64_t seq, int64_t timeMs, std::string_view boundary);

}  // namespace AudioWire

namespace Router {
// Whether audio is on in this process: KELO_AUDIO read once, at first use.
bool audioEnabled();
}  // namespace Router

}  // namespace kelo
