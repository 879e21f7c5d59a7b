#pragma once

#include <string>

namespace kk_link_ffi::testing {

// The next link task the facade starts throws std::runtime_error(message) before its work.
// For tests of the facade's error mapping only.
void failNextTask(const std::string& message);

}  // namespace kk_link_ffi::testing
