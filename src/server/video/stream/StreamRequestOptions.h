#pragma once

#include "server/host/http/HTTPRequest.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The query options of a video stream request.
struct StreamRequestOptions {
  std::vector<std::string> codecs;
  std::optional<std::string> streamID;
  bool ack = false;  // validated only; nothing depends on it
  bool cursorClient = false;
  std::optional<int> maxKbps;

  // Checks "stream", "ack", "cursor" and "maxKbps" in that order; fails with HTTPError 400.
  static StreamRequestOptions parse(const HTTPRequest& request);
  bool operator==(const StreamRequestOptions&) const = default;
};

}  // namespace kelo
