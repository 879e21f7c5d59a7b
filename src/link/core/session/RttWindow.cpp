#include "link/core/session/RttWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kk_link::stats {

void RttWindow::push(Instant now, std::chrono::nanoseconds rtt) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  double ms = (double((rtt - secs).count()) / 1e9 + double(secs.count())) * 1000.0;
  samples_.emplace_back(now, ms);
  while (!samples_.empty() && now - samples_.front().first > window_) samples_.pop_front();
}

RttWindow::Summary RttWindow::summary() const { return summary_opt().value_or(Summary{}); }

std::optional<RttWindow::Summary> RttWindow::summary_opt() const {
  if (samples_.empty()) return std::nullopt;
  std::vector<double> v;
  v.reserve(samples_.size());
  for (auto& s : samples_) v.push_back(s.second);
  std::sort(v.begin(), v.end());
  double n1 = double(v.size() - 1);
  return Summary{v.front(), v[size_t(std::round(n1 * 0.5))], v[size_t(std::round(n1 * 0.9))]};
}

}  // namespace kk_link::stats
