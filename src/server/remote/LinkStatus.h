#pragma once

#include "base/text/Json.h"

#include <functional>
#include <optional>

namespace kelo {

// The current listener's status for GET /status ("link"); none without a listening one.
namespace LinkStatus {
using Provider = std::function<std::optional<Json>()>;
void setCurrent(Provider provider);
std::optional<Json> current();
}  // namespace LinkStatus

}  // namespace kelo
