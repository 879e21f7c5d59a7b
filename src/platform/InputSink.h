#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::platform {

// A position in global desktop coordinates (points, origin at the top-left of the main display).
struct GlobalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const GlobalPoint&) const = default;
};

// Where a synthesized event enters the desktop's event stream: as if from the devices, or
// after the session's own processing.
enum class InputTap { hid = 0, session = 1 };

// Modifier bits carried by synthesized events.
namespace ModifierFlag {
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t alternate = 0x80000;
inline constexpr uint64_t command = 0x100000;
}  // namespace ModifierFlag

// Mouse event kinds, numbered as the desktop's event types are.
enum class MouseKind {
  leftDown = 1,
  leftUp = 2,
  rightDown = 3,
  rightUp = 4,
  moved = 5,
  leftDragged = 6
};
enum class MouseButton { left = 0, right = 1 };

struct MouseEvent {
  MouseKind kind = MouseKind::moved;
  GlobalPoint point;
  MouseButton button = MouseButton::left;
  uint64_t flags = 0;
  int64_t clickState = 1;
  bool operator==(const MouseEvent&) const = default;
};

// A key press or release by virtual key code. A non-empty `text` makes it a Unicode text
// event: the desktop delivers those code units instead of the key's own character.
struct KeyEvent {
  uint16_t keyCode = 0;
  bool down = true;
  uint64_t flags = 0;
  std::u16string text;
  bool operator==(const KeyEvent&) const = default;
};

// Gesture and momentum phases of a pixel scroll event, numbered as the desktop's fields are.
enum class ScrollPhase { none = 0, began = 1, changed = 2, ended = 4 };
enum class MomentumPhase { none = 0, begin = 1, cont = 2, end = 3 };

// A continuous (pixel) scroll-wheel event. wheel1 is vertical, wheel2 horizontal; positive
// values scroll content down/right as a wheel does, so they are the negated finger distances.
struct ScrollEvent {
  int32_t wheel1 = 0;
  int32_t wheel2 = 0;
  std::optional<GlobalPoint> point;
  uint64_t flags = 0;
  ScrollPhase scrollPhase = ScrollPhase::none;
  MomentumPhase momentumPhase = MomentumPhase::none;
  bool operator==(const ScrollEvent&) const = default;
};

// Posts synthesized input to the desktop. Posting never fails: an event the backend cannot
// make is skipped. Safe to call from any thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void postMouse(const MouseEvent& event, InputTap tap) = 0;
  virtual void postKey(const KeyEvent& event, InputTap tap) = 0;
  virtual void postScroll(const ScrollEvent& event, InputTap tap) = 0;
};

}  // namespace kelo::platform
