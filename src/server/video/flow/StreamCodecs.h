#pragma once

#include "base/system/Environment.h"
#include "server/video/encode/VideoCodec.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// Which codec a video stream uses: the client's preference, the server's allowed set
// (KELO_VIDEO_CODECS) and what this machine can encode.
namespace StreamCodecs {

// The client's list: known names only, lower-cased, first mention kept, in the client's order.
std::vector<std::string> parse(const std::optional<std::string>& list);

// Both codecs unless KELO_VIDEO_CODECS names at least one known codec.
std::set<VideoCodec> serverAllowed(const Environment& environment);

// Throws HTTPError 503 when no codec qualifies.
VideoCodec choose(const std::vector<std::string>& client, const std::set<VideoCodec>& allowed,
                  const std::function<bool(VideoCodec)>& available);

}  // namespace StreamCodecs

}  // namespace kelo
