#include "server/video/capture/CaptureActivity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelo {

namespace {

double tenth(double value) { return std::round(value * 10) / 10; }

}  // namespace

void CaptureActivity::note(std::optional<int> status, double at, bool gated) {
  if (!windowStart) windowStart = startedAt > 0 ? startedAt : at;
  if (status == 0) {
    window.complete += 1;
    if (gated) window.gated += 1;
    if (lastCompleteAt) window.completeGapsMs.push_back((at - *lastCompleteAt) * 1000);
    lastCompleteAt = at;
  } else if (status == 1) {
    window.idle += 1;
  } else {
    window.other += 1;
  }
}

std::optional<double> CaptureActivityWindow::gapMs(double q) const {
  if (completeGapsMs.empty()) return std::nullopt;
  auto sorted = completeGapsMs;
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  auto index = static_cast<size_t>(std::max(0.0, std::trunc(q * static_cast<double>(n))));
  return sorted[std::min(n - 1, index)];
}

std::string CaptureActivityWindow::line() const {
  auto rate = [&](int count) { return seconds > 0 ? count / seconds : 0.0; };
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "complete %.1f/s idle %.1f/s other %.1f/s gated %d", rate(complete),
                rate(idle), rate(other), gated);
  std::string out = buffer;
  auto p50 = gapMs(0.5), p90 = gapMs(0.9), p99 = gapMs(0.99);
  if (p50 && p90 && p99) {
    std::snprintf(buffer, sizeof buffer, ", complete gap p50/90/99 %.0f/%.0f/%.0f ms", *p50, *p90, *p99);
    out += buffer;
  }
  return out;
}

Json CaptureActivityWindow::json() const {
  auto rate = [&](int count) { return seconds > 0 ? tenth(count / seconds) : 0.0; };
  Json gaps = Json::array();
  for (double q : {0.5, 0.9, 0.99}) {
    auto gap = gapMs(q);
    gaps.push_back(gap ? Json(tenth(*gap)) : Json(nullptr));
  }
  return Json{{"seconds", tenth(seconds)},        {"completePerSecond", rate(complete)},
              {"idlePerSecond", rate(idle)},      {"otherPerSecond", rate(other)},
              {"gated", gated},                   {"completeGapMs", gaps}};
}

}  // namespace kelo
