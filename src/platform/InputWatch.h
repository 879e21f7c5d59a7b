#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelo::platform {

// One event seen in the desktop's input stream: its event type number (as MouseKind numbers
// them; key down 10, key up 11, modifiers 12, other-button down/up/drag 25/26/27, scroll 22)
// and the process that posted it, when the desktop can tell (0 or out of range: a device).
struct LocalInputEvent {
  int type = 0;
  int64_t sourcePid = 0;
};

// The application behind a process, as far as the desktop knows it.
struct InputApp {
  std::optional<std::string> name;
  std::optional<std::string> bundleId;
  bool operator==(const InputApp&) const = default;
};

// Watches the desktop's input stream (keyboard and pointer) for the local-user watch.
class InputWatchSource {
 public:
  using Handler = std::function<void(const LocalInputEvent&)>;

  virtual ~InputWatchSource() = default;
  // Starts delivering events to `handler` on a thread of the source's own; false when the
  // desktop refuses (the caller tries again later).
  virtual bool install(Handler handler) = 0;
  // Stops delivery; when it returns the handler is not running and will not run again.
  virtual void remove() = 0;
  virtual bool installed() const = 0;
  // The application of a process id; none when no running application has it.
  virtual std::optional<InputApp> application(int32_t pid) const = 0;
};

}  // namespace kelo::platform
