#pragma once

#include "platform/DisplayList.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelo {

// The service's view of the desktop's displays.
namespace Displays {

using platform::DisplayInfo;

std::vector<uint32_t> online();
std::optional<DisplayInfo> info(uint32_t display);
std::vector<DisplayInfo> active();
// Wakes a sleeping display and waits for it: up to 2 s for it to wake, then 0.3 s more.
void wake(uint32_t display);
// The display a request means: none asks for the main one. Fails with 503 without displays
// and 404 "unknown display <n>" for a number that names none.
uint32_t resolve(std::optional<int64_t> requested);
// Pixel size of a capture of the display no wider than maxWidth; both sides even, at least 2.
std::pair<int, int> targetSize(uint32_t display, int64_t maxWidth);
std::pair<int, int> targetSize(const DisplayInfo& display, int64_t maxWidth);

}  // namespace Displays
}  // namespace kelo
