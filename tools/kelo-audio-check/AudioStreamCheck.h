#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::audiocheck {

// What a saved GET /audio reply holds: the checks of its head and parts, and the packets.
struct StreamReport {
  std::vector<std::string> problems;
  std::optional<std::string> cookie;  // the decoded X-Audio-Cookie
  std::vector<std::string> packets;
  std::string offset;
  // Steps where the stream's time left the packets' 20 ms pace: moves of the time origin,
  // each also a problem.
  int reanchors = 0;
};

// `head` is what curl -D wrote, `body` what -o wrote. A last part cut short by the end of the
// recording is not a problem.
StreamReport checkStream(std::string_view head, std::string_view body);

}  // namespace kelo::audiocheck
