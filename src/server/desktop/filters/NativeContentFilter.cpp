#include "server/desktop/filters/NativeContentFilter.h"

#include "base/Log.h"

#include <algorithm>
#include <set>

#include <unistd.h>

namespace kelo {

std::vector<uint32_t> ownWindows(const platform::ShareableContent& content) {
  const auto me = static_cast<int32_t>(::getpid());
  std::vector<uint32_t> out;
  for (const auto& window : content.windows) {
    if (window.ownerPid && *window.ownerPid == me) out.push_back(window.id);
  }
  return out;
}

platform::ContentFilter nativeContentFilter(const NativeFilterPlan& plan, uint32_t display,
                                            const platform::ShareableContent& content) {
  std::set<uint32_t> known;
  for (const auto& window : content.windows) known.insert(window.id);
  size_t missing = 0;
  for (uint32_t id : plan.windowIds) missing += known.count(id) ? 0 : 1;
  platform::ContentFilter filter;
  filter.display = display;
  if (missing == 0) {
    filter.kind = platform::ContentFilter::Kind::includingWindows;
    filter.windows = plan.windowIds;
    return filter;
  }
  log("frame: native filter by app (" + std::to_string(missing) + " of " + std::to_string(plan.windowIds.size()) +
      " windows to show are not in the shareable content)");
  filter.kind = platform::ContentFilter::Kind::includingApplications;
  for (int32_t pid : plan.appPids) {
    if (std::find(content.applications.begin(), content.applications.end(), pid) == content.applications.end()) {
      throw NativeFilterUnavailable("no SCRunningApplication for pid " + std::to_string(pid));
    }
    filter.applications.push_back(pid);
  }
  for (const auto& window : content.windows) {
    if (std::find(plan.exceptWindowIds.begin(), plan.exceptWindowIds.end(), window.id) != plan.exceptWindowIds.end()) {
      filter.windows.push_back(window.id);
    }
  }
  return filter;
}

}  // namespace kelo
