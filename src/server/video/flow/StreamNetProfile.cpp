#include "server/video/flow/StreamNetProfile.h"

#include <algorithm>

namespace kelo {

StreamNetProfile StreamNetProfile::choose(const std::optional<StreamNetReport>& client,
                                          const StreamTuning& tuning) {
  // The route that asks for a cap has already lowered maxKbps to it.
  if (tuning.requestMaxKbps) return {"test", tuning.maxKbps};
  auto bounded = [&](std::string name, int value) {
    return StreamNetProfile{std::move(name),
                            std::max(tuning.minKbps, std::min(tuning.maxKbps, value))};
  };
  if (!client) return bounded("wifi", tuning.maxKbps);
  if (client->constrained.value_or(false)) return bounded("constrained", tuning.constrainedMaxKbps);
  if (client->iface == "cellular") {
    return bounded("cellular", tuning.cellularMaxKbps.value_or(tuning.maxKbps));
  }
  return bounded("wifi", tuning.maxKbps);
}

}  // namespace kelo
