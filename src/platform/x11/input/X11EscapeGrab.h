#pragma once

#include "platform/EscapeKeyTap.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace kelo::platform {

// Plain Escapes this process posted. X events name no process, so the input sink announces
// each one it posts and the grab takes the announcement for the press it sees; an
// announcement no press took expires after a second.
namespace X11PostedEscapes {
inline constexpr uint64_t modifierMask = 0x1e0000;
inline constexpr double expirySeconds = 1.0;
void announce();
// True when an unexpired announcement was there (it is used up).
bool take();
}  // namespace X11PostedEscapes

// The Escape key taken from every application by a passive grab on the root window (with
// any state of Caps Lock and Num Lock; Shift, Control, Alt or Super held are not grabbed).
// The grab freezes the keyboard at each press until the handler answered: a passed key is
// replayed to the focused window, a swallowed one (press and release) is kept.
class X11EscapeGrab final : public EscapeKeyTap {
 public:
  explicit X11EscapeGrab(const std::string& displayName) : displayName_(displayName) {}
  ~X11EscapeGrab() override { remove(); }

  // False when another client holds the key (BadAccess) or the display cannot be opened.
  bool install(Handler handler) override;
  std::string refusal() const override;
  void remove() override;

 private:
  void run(Display* display, unsigned keycode);

  std::string displayName_;
  mutable std::mutex lock_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  Handler handler_;
  std::string refusal_;
};

}  // namespace kelo::platform
