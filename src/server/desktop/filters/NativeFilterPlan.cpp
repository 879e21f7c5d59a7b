#include "server/desktop/filters/NativeFilterPlan.h"

#include <algorithm>

namespace kelo {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool NativeFilterPlan::shows(const WindowRecord& record, const std::set<std::string>& allowed,
                             const HiddenApps& hidden, int32_t me, const platform::WindowLevels& levels) {
  const std::string id = record.bundleId ? lowercased(*record.bundleId) : std::string();
  const bool windowServer = !record.bundleId && record.name == "Window Server";
  if (record.pid == me) return false;
  if (record.bundleId && hidden.hides(record.bundleId)) return false;
  if (record.layer >= levels.cursor) return false;
  if (record.bundleId && (id == "com.apple.loginwindow" || startsWith(id, "com.apple.screensaver"))) return true;
  if ((record.layer == levels.mainMenu || record.layer == levels.status) &&
      (windowServer || (record.bundleId && startsWith(id, "com.apple.")))) {
    return true;
  }
  if (record.layer < 0 && record.bundleId &&
      (id == "com.apple.dock" || id == "com.apple.wallpaper.agent" || id == "com.apple.wallpaperagent" ||
       startsWith(id, "com.apple.wallpaper"))) {
    return true;
  }
  if (record.layer < 0 && windowServer) return true;
  if (windowServer) return false;
  if (record.layer <= levels.desktopIcon) return allowed.count("com.apple.finder") > 0;
  if (record.bundleId && id == "com.apple.dock") return allowed.count("com.apple.finder") > 0;
  if (record.bundleId) return allowed.count(id) > 0;
  return false;
}

NativeFilterPlan NativeFilterPlan::make(const std::vector<WindowRecord>& records, const std::set<std::string>& visible,
                                        const HiddenApps& hidden, int32_t me, const platform::WindowLevels& levels) {
  std::set<std::string> allowed;
  for (const auto& entry : visible) allowed.insert(lowercased(entry));
  NativeFilterPlan plan;
  std::vector<bool> shown;
  for (const auto& record : records) {
    bool show = shows(record, allowed, hidden, me, levels);
    shown.push_back(show);
    if (!show) continue;
    if (std::find(plan.appPids.begin(), plan.appPids.end(), record.pid) == plan.appPids.end()) {
      plan.appPids.push_back(record.pid);
    }
    if (record.id != 0) plan.windowIds.push_back(record.id);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    if (shown[i] || record.id == 0) continue;
    if (std::find(plan.appPids.begin(), plan.appPids.end(), record.pid) != plan.appPids.end()) {
      plan.exceptWindowIds.push_back(record.id);
    }
  }
  return plan;
}

}  // namespace kelo
