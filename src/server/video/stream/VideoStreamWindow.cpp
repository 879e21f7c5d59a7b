#include "server/video/stream/VideoStreamWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelo {

namespace {

std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

double rounded1(double value) { return std::round(value * 10) / 10; }

struct EncodeFigures {
  double mean = 0;
  double max = 0;
};

EncodeFigures figures(const std::vector<double>& ms) {
  if (ms.empty()) return {};
  double sum = 0;
  double max = ms.front();
  for (double value : ms) {
    sum += value;
    max = std::max(max, value);
  }
  return {sum / static_cast<double>(ms.size()), max};
}

double picsPerSecond(const VideoStreamWindow& window, double seconds) {
  return (window.live + window.refines + window.keepalives) / std::max(seconds, 0.001);
}

}  // namespace

std::string VideoStreamWindow::line(double seconds) const {
  auto encode = figures(encodeMs);
  std::string text = format(
      "sent %.1f pics/s (live %d refine %d keepalive %d key %d dropped %d); encode %.1f/%.1f ms (mean/max)",
      picsPerSecond(*this, seconds), live, refines, keepalives, keys, drops, encode.mean, encode.max);
  if (cursorParts) text += "; cursor parts " + std::to_string(*cursorParts);
  if (missed) {
    text += format("; missed held %d busy %d, held %.0f ms", missed->held, missed->busy, missed->heldMs);
    if (!bytes.empty()) {
      auto sorted = bytes;
      std::sort(sorted.begin(), sorted.end());
      auto quantile = [&](double q) {
        size_t n = sorted.size();
        size_t index = std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n)));
        return static_cast<double>(sorted[index]) / 1000;
      };
      text += format("; size p50/90/max %.0f/%.0f/%.0f KB", quantile(0.5), quantile(0.9),
                     static_cast<double>(sorted.back()) / 1000);
    }
  }
  return text;
}

Json VideoStreamWindow::json(double seconds) const {
  auto encode = figures(encodeMs);
  Json object = {
      {"picsPerSecond", rounded1(picsPerSecond(*this, seconds))},
      {"live", live},
      {"refines", refines},
      {"keepalives", keepalives},
      {"keys", keys},
      {"drops", drops},
      {"encodeMeanMs", rounded1(encode.mean)},
      {"encodeMaxMs", rounded1(encode.max)},
  };
  if (cursorParts) object["cursorParts"] = *cursorParts;
  return object;
}

}  // namespace kelo
