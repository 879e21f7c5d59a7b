#pragma once

#include "platform/WindowList.h"
#include "server/desktop/filters/HiddenApps.h"
#include "server/desktop/catalog/WindowCatalog.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// The applications and windows a per-application capture has to show.
struct NativeFilterPlan {
  std::vector<int32_t> appPids;
  std::vector<uint32_t> exceptWindowIds;
  std::vector<uint32_t> windowIds;

  // `allowed` holds lower-cased bundle ids.
  static bool shows(const WindowRecord& record, const std::set<std::string>& allowed, const HiddenApps& hidden,
                    int32_t me, const platform::WindowLevels& levels);
  static NativeFilterPlan make(const std::vector<WindowRecord>& records, const std::set<std::string>& visible,
                               const HiddenApps& hidden, int32_t me, const platform::WindowLevels& levels = {});

  bool operator==(const NativeFilterPlan&) const = default;
};

}  // namespace kelo
