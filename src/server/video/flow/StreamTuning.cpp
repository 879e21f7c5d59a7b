#include "server/video/flow/StreamTuning.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace kelo {

namespace {

// A sign, then ASCII digits only, within the 64-bit range; anything else is not a number.
std::optional<int64_t> parseDecimal(std::string_view text) {
  bool signed_ = !text.empty() && (text.front() == '+' || text.front() == '-');
  std::string_view digits = signed_ ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const StreamTuning& StreamTuning::defaults() {
  static const StreamTuning tuning;
  return tuning;
}

const StreamTuning& StreamTuning::current() {
  static const StreamTuning tuning = fromEnvironment(processEnvironment());
  return tuning;
}

StreamTuning StreamTuning::fromEnvironment(const Environment& environment) {
  StreamTuning tuning = defaults();
  if (auto text = environmentValue(environment, "KELO_VIDEO_MAX_KBPS")) {
    if (auto value = parseDecimal(*text)) {
      tuning.maxKbps = static_cast<int>(std::clamp<int64_t>(*value, 100, 100000));
    }
  }
  tuning.minKbps = std::min(tuning.minKbps, tuning.maxKbps);
  tuning.startKbps = std::min(std::max(tuning.startKbps, tuning.minKbps), tuning.maxKbps);
  return tuning;
}

}  // namespace kelo
