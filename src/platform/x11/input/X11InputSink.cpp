#include "platform/x11/input/X11InputSink.h"

#include "platform/x11/input/X11EscapeGrab.h"
#include "platform/x11/X11Connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <stdexcept>

namespace kelo::platform {

namespace {

struct ModifierKey {
  uint64_t flag;
  KeySym keysym;
};

constexpr ModifierKey modifierKeys[] = {
    {ModifierFlag::shift, XK_Shift_L},
    {ModifierFlag::control, XK_Control_L},
    {ModifierFlag::alternate, XK_Alt_L},
    {ModifierFlag::command, XK_Super_L},
};

// Code points of a UTF-16 chunk; a lone surrogate stands for itself.
std::vector<uint32_t> codePoints(const std::u16string& units) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(cp);
  }
  return out;
}

}  // namespace

X11InputSink::X11InputSink(const std::string& displayName) {
  display_ = X11Connection::openDisplay(displayName);
  if (!display_) throw std::runtime_error("cannot open the X display " + displayName);
  int event, error, major, minor;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    XCloseDisplay(display_);
    throw std::runtime_error("the X server has no XTest extension");
  }
  // Keycodes without any keysym can carry typed characters.
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(display_, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode),
                                    maxCode - minCode + 1, &perCode);
  if (map) {
    for (int code = minCode; code <= maxCode; ++code) {
      bool empty = true;
      for (int i = 0; i < perCode; ++i) {
        if (map[(code - minCode) * perCode + i] != NoSymbol) empty = false;
      }
      if (empty) spareKeycodes_.push_back(static_cast<unsigned char>(code));
    }
    XFree(map);
  }
}

X11InputSink::~X11InputSink() {
  std::lock_guard lock(mutex_);
  KeySym none[2] = {NoSymbol, NoSymbol};
  for (auto& [cp, code] : boundText_) XChangeKeyboardMapping(display_, code, 2, none, 1);
  XSync(display_, False);
  XCloseDisplay(display_);
}

unsigned long X11InputSink::keysymFor(uint16_t keyCode) {
  static const std::map<uint16_t, KeySym> keysyms = {
      {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
      {8, XK_c}, {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r},
      {16, XK_y}, {17, XK_t}, {31, XK_o}, {32, XK_u}, {34, XK_i}, {35, XK_p}, {37, XK_l},
      {38, XK_j}, {40, XK_k}, {45, XK_n}, {46, XK_m},
      {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {25, XK_9},
      {26, XK_7}, {28, XK_8}, {29, XK_0},
      {24, XK_equal}, {27, XK_minus}, {30, XK_bracketright}, {33, XK_bracketleft},
      {39, XK_apostrophe}, {41, XK_semicolon}, {43, XK_comma}, {44, XK_slash}, {47, XK_period},
      {42, XK_backslash}, {50, XK_grave},
      {36, XK_Return}, {76, XK_KP_Enter}, {48, XK_Tab}, {49, XK_space}, {51, XK_BackSpace},
      {117, XK_Delete}, {53, XK_Escape}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down},
      {126, XK_Up}, {115, XK_Home}, {119, XK_End}, {116, XK_Prior}, {121, XK_Next},
      {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
      {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
  };
  auto found = keysyms.find(keyCode);
  return found == keysyms.end() ? 0 : found->second;
}

unsigned long X11InputSink::keysymForCodePoint(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL | cp;
}

void X11InputSink::pressModifiers(uint64_t flags, bool down) {
  for (const ModifierKey& key : modifierKeys) {
    if (!(flags & key.flag)) continue;
    KeyCode code = XKeysymToKeycode(display_, key.keysym);
    if (code) XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  }
}

void X11InputSink::postMouse(const MouseEvent& event, InputTap) {
  std::lock_guard lock(mutex_);
  pressModifiers(event.flags, true);
  int x = static_cast<int>(std::lround(event.point.x));
  int y = static_cast<int>(std::lround(event.point.y));
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  switch (event.kind) {
    case MouseKind::leftDown: XTestFakeButtonEvent(display_, 1, True, CurrentTime); break;
    case MouseKind::leftUp: XTestFakeButtonEvent(display_, 1, False, CurrentTime); break;
    case MouseKind::rightDown: XTestFakeButtonEvent(display_, 3, True, CurrentTime); break;
    case MouseKind::rightUp: XTestFakeButtonEvent(display_, 3, False, CurrentTime); break;
    case MouseKind::moved:
    case MouseKind::leftDragged:
      break;
  }
  pressModifiers(event.flags, false);
  // Synced, not only flushed: when posting returns the server has applied the event, so a
  // reply that says the input was posted holds for the next look at the pointer.
  XSync(display_, False);
}

unsigned char X11InputSink::keycodeForText(uint32_t cp) {
  if (auto found = boundText_.find(cp); found != boundText_.end()) return found->second;
  if (spareKeycodes_.empty()) return 0;
  unsigned char code = spareKeycodes_[nextSpare_];
  nextSpare_ = (nextSpare_ + 1) % spareKeycodes_.size();
  std::erase_if(boundText_, [code](const auto& entry) { return entry.second == code; });
  KeySym keysym = keysymForCodePoint(cp);
  KeySym both[2] = {keysym, keysym};
  XChangeKeyboardMapping(display_, code, 2, both, 1);
  // Clients must see the new mapping before the key that uses it.
  XSync(display_, False);
  boundText_[cp] = code;
  return code;
}

void X11InputSink::typeCodePoint(uint32_t cp) {
  unsigned char code = keycodeForText(cp);
  if (!code) return;
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
}

void X11InputSink::postKey(const KeyEvent& event, InputTap) {
  std::lock_guard lock(mutex_);
  if (!event.text.empty()) {
    // A text chunk types on its key-down; its key-up carries nothing more.
    if (event.down) {
      for (uint32_t cp : codePoints(event.text)) typeCodePoint(cp);
    }
    XSync(display_, False);
    return;
  }
  KeySym keysym = keysymFor(event.keyCode);
  KeyCode code = keysym ? XKeysymToKeycode(display_, keysym) : 0;
  if (!code) return;
  if (event.down) pressModifiers(event.flags, true);
  // X events name no process: the Escape grab learns this way that the key is ours.
  if (event.down && keysym == XK_Escape && (event.flags & X11PostedEscapes::modifierMask) == 0) {
    X11PostedEscapes::announce();
  }
  XTestFakeKeyEvent(display_, code, event.down ? True : False, CurrentTime);
  if (!event.down) pressModifiers(event.flags, false);
  XSync(display_, False);
}

void X11InputSink::clicks(unsigned button, int count) {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
}

void X11InputSink::postScroll(const ScrollEvent& event, InputTap) {
  std::lock_guard lock(mutex_);
  carryVertical_ += event.wheel1 / pointsPerClick;
  carryHorizontal_ += event.wheel2 / pointsPerClick;
  int vertical = static_cast<int>(std::trunc(carryVertical_));
  int horizontal = static_cast<int>(std::trunc(carryHorizontal_));
  carryVertical_ -= vertical;
  carryHorizontal_ -= horizontal;
  if (vertical == 0 && horizontal == 0) return;
  pressModifiers(event.flags, true);
  // Positive wheel values scroll the content towards its top or left: buttons 4 and 6.
  clicks(vertical > 0 ? 4 : 5, std::abs(vertical));
  clicks(horizontal > 0 ? 6 : 7, std::abs(horizontal));
  pressModifiers(event.flags, false);
  XSync(display_, False);
}

}  // namespace kelo::platform
