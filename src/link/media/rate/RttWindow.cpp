#include "link/media/rate/RttWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kk_link_media::time {

void RttWindow::push(Micros now, Micros rtt) {
  latest_ = rtt;
  samples_.emplace_back(now, rtt);
  while (samples_.size() > 1 && since(now, samples_.front().first) > windowUs_) samples_.pop_front();
  while (samples_.size() > maxSamples_) samples_.pop_front();
}

std::optional<Micros> RttWindow::percentile(double p) const {
  if (samples_.empty()) return std::nullopt;
  std::vector<Micros> v;
  v.reserve(samples_.size());
  for (auto& s : samples_) v.push_back(s.second);
  std::sort(v.begin(), v.end());
  double r = std::ceil(p * double(v.size()));
  size_t i = r < 1 ? 1 : std::min(size_t(r), v.size());
  return v[i - 1];
}

}  // namespace kk_link_media::time
