#pragma once

#include "platform/InputSink.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace kelo::platform {

// Posts synthesized input to an X server through XTest, on a connection of its own.
// Modifier keys are pressed around each action; Unicode text goes through spare keycodes
// bound to each character's keysym (restored when the sink goes away); pixel scrolling
// becomes wheel clicks of `pointsPerClick` with the fractions carried over, so gesture and
// momentum phases are lost on X11.
class X11InputSink final : public InputSink {
 public:
  static constexpr double pointsPerClick = 30;

  // Opens `displayName` (empty: $DISPLAY); throws std::runtime_error when the display or its
  // XTest extension is missing.
  explicit X11InputSink(const std::string& displayName = {});
  ~X11InputSink() override;
  X11InputSink(const X11InputSink&) = delete;
  X11InputSink& operator=(const X11InputSink&) = delete;

  void postMouse(const MouseEvent& event, InputTap tap) override;
  void postKey(const KeyEvent& event, InputTap tap) override;
  void postScroll(const ScrollEvent& event, InputTap tap) override;

  // The X keysym of a virtual key code of the key table; 0 when it has none.
  static unsigned long keysymFor(uint16_t keyCode);
  // The keysym that types one Unicode code point.
  static unsigned long keysymForCodePoint(uint32_t codePoint);

 private:
  void pressModifiers(uint64_t flags, bool down);
  void typeCodePoint(uint32_t codePoint);
  unsigned char keycodeForText(uint32_t codePoint);
  void clicks(unsigned button, int count);

  std::mutex mutex_;
  Display* display_ = nullptr;
  std::vector<unsigned char> spareKeycodes_;
  std::map<uint32_t, unsigned char> boundText_;  // code point -> spare keycode
  size_t nextSpare_ = 0;
  double carryVertical_ = 0;
  double carryHorizontal_ = 0;
};

}  // namespace kelo::platform
