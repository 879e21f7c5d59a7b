#include "server/desktop/ax/AXWindows.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "server/desktop/ax/AXElementSource.h"
#include "server/desktop/ax/LiveAXSource.h"
#include "server/input/FocusProbe.h"

#include <cmath>

namespace kelo {

using platform::Rect;

namespace {

double distance(const Rect& a, const Rect& b) {
  return std::abs(a.minX() - b.minX()) + std::abs(a.minY() - b.minY()) + std::abs(a.width - b.width) +
         std::abs(a.height - b.height);
}

}  // namespace

std::vector<AXWindowInfo> AXWindows::list(int32_t pid, bool quiet) {
  auto platform = platform::Platform::current();
  auto& ax = platform->accessibility();
  const auto application = ax.application(pid);
  FocusProbe::enableAccessibility(*platform, application);
  auto read = ax.attribute(application, "AXWindows", ax.clock().now() + axMessagingTimeout);
  auto* listed = read.ok() ? std::get_if<std::vector<platform::AXElement>>(&read.value) : nullptr;
  if (!listed) {
    if (!quiet) log("ax: windows of pid " + std::to_string(pid) + ": error " + std::to_string(read.error));
    return {};
  }
  LiveAXSource source(ax);
  std::vector<AXWindowInfo> out;
  for (const auto& window : *listed) {
    auto frame = source.frame(window, true);
    if (!frame) continue;
    auto minimized = ax.attribute(window, "AXMinimized", ax.clock().now() + axMessagingTimeout);
    auto* flag = minimized.ok() ? std::get_if<bool>(&minimized.value) : nullptr;
    out.push_back(AXWindowInfo{window, *frame, flag && *flag});
  }
  if (!quiet && (out.size() != listed->size() || out.empty())) {
    log("ax: windows of pid " + std::to_string(pid) + ": " + std::to_string(listed->size()) + " listed, " +
        std::to_string(out.size()) + " with a frame");
  }
  return out;
}

bool AXWindowMatch::pairs(const Rect& a, const Rect& b) {
  return std::abs(a.minX() - b.minX()) <= tolerance && std::abs(a.minY() - b.minY()) <= tolerance &&
         std::abs(a.width - b.width) <= tolerance && std::abs(a.height - b.height) <= tolerance;
}

std::optional<size_t> AXWindowMatch::best(const Rect& target, const std::vector<Rect>& candidates) {
  std::optional<size_t> found;
  double smallest = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!pairs(target, candidates[i])) continue;
    double d = distance(target, candidates[i]);
    if (!found || d < smallest) {
      found = i;
      smallest = d;
    }
  }
  return found;
}

}  // namespace kelo
