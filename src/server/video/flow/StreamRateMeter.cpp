#include "server/video/flow/StreamRateMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo {

void StreamRateMeter::add(int64_t bytes, double at) {
  entries.push_back({at, bytes});
  if (at - entries.front().at > span) {
    std::erase_if(entries, [&](const Entry& e) { return at - e.at > span; });
  }
}

StreamRateMeter::Rate StreamRateMeter::rate(double now) const {
  if (!(span > 0)) return {0, 0};
  double bytes = 0;
  double parts = 0;
  for (const auto& e : entries) {
    if (now - e.at <= span) {
      bytes += static_cast<double>(e.bytes);
      parts += 1;
    }
  }
  double perSecond = std::trunc(bytes / span);
  perSecond = std::clamp(perSecond, 0.0, static_cast<double>(std::numeric_limits<int64_t>::max() / 2));
  return {static_cast<int64_t>(perSecond), parts / span};
}

}  // namespace kelo
