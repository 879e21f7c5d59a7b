#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelo::platform {

// A key-down that a tap sees before any application does.
struct TappedKey {
  uint16_t keyCode = 0;  // virtual key code; 53 is Escape
  uint64_t flags = 0;    // ModifierFlag bits
  // The process that posted it, when the desktop knows one (0: a device of the local user).
  int64_t sourcePid = 0;
};

enum class TapVerdict { pass, swallow };

// Watches the local keyboard for the Escape key and may keep a key from the applications.
// A backend that cannot swallow keys, or may not, refuses the install.
class EscapeKeyTap {
 public:
  using Handler = std::function<TapVerdict(const TappedKey&)>;
  virtual ~EscapeKeyTap() = default;

  // False when the tap cannot be made (no permission, another client holds the key). The
  // handler runs on the tap's own thread and must answer at once: the keyboard waits for it.
  virtual bool install(Handler handler) = 0;
  // Why the last install was refused, in words for the user.
  virtual std::string refusal() const { return "the desktop refused it"; }
  // Once it returns, the handler is not running and will not run again.
  virtual void remove() = 0;
};

}  // namespace kelo::platform
