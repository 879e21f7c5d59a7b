#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

namespace kelo::platform {

// Windows that ask to stay out of every picture (the tray app's pairing and join windows, which
// show codes) carry _KELO_EXCLUDE_FROM_CAPTURE = 1. Screen grabs paint their places black.
namespace X11ExcludedWindows {

inline constexpr const char* markName = "_KELO_EXCLUDE_FROM_CAPTURE";

struct Box {
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  bool operator==(const Box&) const = default;
};

// Whether `window`, or a window a window manager's frame holds inside it, is marked.
bool marked(Display* display, unsigned long window);
// The shown top-level windows of the root that are marked or hold a marked window, each as
// its whole frame. No round trips beyond one when no window was ever marked; past that, the
// questions of each level of windows go out together, so a grab waits a handful of round
// trips however many windows there are.
std::vector<Box> shown(xcb_connection_t* connection);

// Paints `boxes` black inside a 32-bit picture of the root taken at (left, top).
void blacken(uint8_t* pixels, size_t bytesPerRow, int width, int height, int left, int top,
             const std::vector<Box>& boxes);

}  // namespace X11ExcludedWindows

}  // namespace kelo::platform
