#pragma once

#include "server/video/flow/StreamReports.h"
#include "server/video/flow/StreamTuning.h"

#include <optional>
#include <string>

namespace kelo {

// The bitrate limits of the network the client says it is on.
struct StreamNetProfile {
  std::string name;  // "wifi", "cellular", "constrained", "test"
  int maxKbps = 0;

  // Only the report's `iface` and `constrained` are read.
  static StreamNetProfile choose(const std::optional<StreamNetReport>& client,
                                 const StreamTuning& tuning);
  bool operator==(const StreamNetProfile&) const = default;
};

}  // namespace kelo
