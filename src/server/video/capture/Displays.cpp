#include "server/video/capture/Displays.h"

#include "base/async/Clock.h"
#include "platform/DisplayReading.h"
#include "platform/Platform.h"
#include "server/host/http/HTTPError.h"
#include "server/host/state/ScreenHost.h"
#include "server/host/state/SessionInfo.h"

#include <cmath>
#include <string>

namespace kelo::Displays {

namespace {

int evenAtLeastTwo(int64_t value) {
  if (value < 3) return 2;
  return static_cast<int>(value - value % 2);
}

int64_t pixelWidth(const DisplayInfo& display) {
  return static_cast<int64_t>(std::lround(display.width * display.scale));
}

// A display's human name: trimmed; blank ones and placeholders in parentheses are no name.
std::optional<std::string> usableName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0, end = name->size();
  while (begin < end && space((*name)[begin])) ++begin;
  while (end > begin && space((*name)[end - 1])) --end;
  std::string text = name->substr(begin, end - begin);
  if (text.empty() || (text.front() == '(' && text.back() == ')')) return std::nullopt;
  return text;
}

}  // namespace

std::vector<uint32_t> online() {
  std::vector<uint32_t> ids;
  for (const auto& display : platform::Platform::current()->displays().active()) ids.push_back(display.id);
  return ids;
}

std::optional<DisplayInfo> info(uint32_t id) {
  for (const auto& display : active()) {
    if (display.id == id) return display;
  }
  return std::nullopt;
}

std::vector<DisplayInfo> active() {
  std::vector<DisplayInfo> out;
  for (auto display : platform::Platform::current()->displays().active()) {
    if (!(display.width > 0) || !(display.height > 0)) continue;
    display.name = usableName(display.name);
    out.push_back(std::move(display));
  }
  return out;
}

void wake(uint32_t id) {
  auto asleep = [id] {
    auto display = info(id);
    return display && display->asleep;
  };
  if (!asleep()) return;
  auto& power = platform::Platform::current()->power();
  power.declareUserActivity(ScreenHost::logName() + " capture");
  auto& clock = Clock::real();
  // Each look reads the displays anew: the request's reading would answer "asleep" for as
  // long as it lives.
  auto stillAsleep = [&] {
    platform::DisplayReading::forget();
    return asleep();
  };
  for (int i = 0; i < 20 && stillAsleep(); ++i) clock.sleepFor(0.1);
  clock.sleepFor(0.3);
  platform::DisplayReading::forget();
}

uint32_t resolve(std::optional<int64_t> requested) {
  auto displays = active();
  if (displays.empty()) {
    if (SessionInfo::current().loggedIn) throw HTTPError(503, "this session has no display attached");
    throw HTTPError(503, "no graphical login session for this user");
  }
  if (!requested) {
    for (const auto& display : displays) {
      if (display.main) return display.id;
    }
    return displays.front().id;
  }
  for (const auto& display : displays) {
    if (static_cast<int64_t>(display.id) == *requested) return display.id;
  }
  throw HTTPError(404, "unknown display " + std::to_string(*requested));
}

std::pair<int, int> targetSize(const DisplayInfo& display, int64_t maxWidth) {
  if (!(display.width > 0) || !(display.height > 0)) return {2, 2};
  int w = evenAtLeastTwo(std::min(pixelWidth(display), maxWidth));
  double bw = display.width <= 1 ? 1 : display.width;
  int h = evenAtLeastTwo(static_cast<int64_t>(std::round(display.height * w / bw)));
  return {w, h};
}

std::pair<int, int> targetSize(uint32_t id, int64_t maxWidth) {
  auto display = info(id);
  if (!display) return {2, 2};
  return targetSize(*display, maxWidth);
}

}  // namespace kelo::Displays
