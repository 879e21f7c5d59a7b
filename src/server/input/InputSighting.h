#pragma once

#include "base/text/Json.h"
#include "platform/InputWatch.h"
#include "server/host/http/HTTPError.h"

#include <cstdint>
#include <optional>

namespace kelo {

// Who produced a local input event: another process (by pid) or a device.
struct InputOrigin {
  enum class Kind { hardware, process };
  Kind kind = Kind::hardware;
  int32_t pid = 0;

  static InputOrigin hardware() { return {}; }
  static InputOrigin process(int32_t pid) { return {Kind::process, pid}; }
  bool operator==(const InputOrigin&) const = default;
};

// One observed local input event; `at` is wall-clock milliseconds since 1970.
struct InputSighting {
  int64_t at = 0;
  InputOrigin origin;

  // {"at", "source"} plus, for a process, "pid" and the application's "app" and "bundleId"
  // when known.
  Json json(const std::optional<platform::InputApp>& app) const;
  bool operator==(const InputSighting&) const = default;
};

// The refusal of remote input while a person uses the computer.
namespace ElsewhereYield {

HTTPError error(const InputSighting& sighting, const std::optional<platform::InputApp>& app);

}  // namespace ElsewhereYield

}  // namespace kelo
