#pragma once

#include "platform/InputWatch.h"
#include "server/input/InputSighting.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace kelo {

// The decisions of the local-user watch, with the time (wall-clock milliseconds) as a
// parameter: which events are a person's input, when to announce them (at most once a
// second), and whether remote input must wait (local input within the last 1999 ms).
class InputElsewhereCore {
 public:
  // Event types that count as local input: key down, modifier changes, every mouse button
  // down, up and drag, moves and scrolling. A key release alone is not a sighting.
  static constexpr uint64_t mask = 0xE4014FE;
  static constexpr int64_t reportGap = 999;
  static constexpr int64_t yieldWindow = 1999;

  explicit InputElsewhereCore(int32_t me) : me_(me) {}

  static bool counts(int type) { return type >= 0 && type < 64 && ((mask >> type) & 1); }
  static InputOrigin originOf(int64_t pid);

  // Records a seen event; returns the sighting to announce, if one is due.
  std::optional<InputSighting> see(const platform::LocalInputEvent& event, int64_t now);

  struct Refusal {
    InputSighting sighting;
    bool log = false;  // the first of a run of refusals
  };
  // Whether remote input of this type must wait, and on which sighting.
  std::optional<Refusal> refusal(std::string_view type, int64_t now);

  std::optional<InputSighting> latest() const;

 private:
  const int32_t me_;
  mutable std::mutex core_;
  std::optional<InputSighting> latest_;
  std::optional<int64_t> lastReported_;
  std::mutex yieldLogLock_;
  std::optional<int64_t> yieldLog_;
};

// Application lookups by process id, at most 65 kept: a new entry beyond that empties the
// cache first. A failed lookup stores nothing, so the next report looks again.
class InputAppCache {
 public:
  template <class Lookup>
  std::optional<platform::InputApp> lookup(int32_t pid, Lookup&& find) {
    if (auto found = apps_.find(pid); found != apps_.end()) return found->second;
    std::optional<platform::InputApp> app = find(pid);
    if (!app) {
      apps_.erase(pid);
      return std::nullopt;
    }
    if (apps_.size() > 64) apps_.clear();
    apps_[pid] = *app;
    return app;
  }
  size_t size() const { return apps_.size(); }

 private:
  std::map<int32_t, platform::InputApp> apps_;
};

}  // namespace kelo
