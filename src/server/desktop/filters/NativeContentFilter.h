#pragma once

#include "platform/ScreenCapture.h"
#include "server/desktop/filters/NativeFilterPlan.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {

// A per-application capture filter cannot be built; the still path masks instead.
struct NativeFilterUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The ids of this process's own windows in the shareable content, in its order.
std::vector<uint32_t> ownWindows(const platform::ShareableContent& content);

// A filter of the display showing exactly the plan's windows, or, when some of them are not
// in the content, the plan's applications less the excepted windows. Fails with
// NativeFilterUnavailable when an application of the plan is not in the content.
platform::ContentFilter nativeContentFilter(const NativeFilterPlan& plan, uint32_t display,
                                            const platform::ShareableContent& content);

}  // namespace kelo
