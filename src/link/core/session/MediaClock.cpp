#include "link/core/session/MediaClock.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace kk_link::media {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<double> number(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

std::vector<ClockSegment> parse_test_clock(std::string_view value) {
  std::vector<ClockSegment> out;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      auto d = number(piece.substr(0, colon));
      auto r = number(piece.substr(colon + 1));
      if (d && r && *d > 0 && *r > 0.1 && *r < 10) out.push_back({*d, *r});
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<ClockSegment> test_clock_from_env() {
  const char* v = std::getenv("KK_LINK_TEST_CLOCK");
  return v ? parse_test_clock(v) : std::vector<ClockSegment>{};
}

uint64_t MediaClock::at(double now) const {
  double t = now - origin_;
  if (!(t > 0)) return 0;
  if (segments_.empty()) {
    double us = std::floor(t * 1e6);
    return us >= 1.8e19 ? UINT64_MAX : uint64_t(us);
  }
  double total = 0, warped = 0;
  for (const auto& s : segments_) {
    total += s.seconds;
    warped += s.seconds * s.rate;
  }
  double m = warped * std::floor(t / total);
  t = std::fmod(t, total);
  for (const auto& s : segments_) {
    double piece = std::min(t, s.seconds);
    t -= piece;
    m += piece * s.rate;
  }
  double us = m * 1e6;
  if (!(us > 0)) return 0;
  return us >= 1.8e19 ? UINT64_MAX : uint64_t(us);
}

std::optional<double> MediaClock::instant(uint64_t target, double now) const {
  if (segments_.empty()) {
    double when = origin_ + double(target) / 1e6;
    return std::isfinite(when) ? std::optional<double>(when) : std::nullopt;
  }
  uint64_t current = at(now);
  uint64_t remaining = target > current ? target - current : 0;
  return now + double(remaining / 10) / 1e6;
}

}  // namespace kk_link::media
