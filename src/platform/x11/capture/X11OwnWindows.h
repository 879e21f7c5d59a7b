#pragma once

#include "platform/BGRAPicture.h"

#include <cstdint>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XImage XImage;

namespace kelo::platform {

// The windows this process shows over the desktop (the automation border), which its own
// pictures must not show. X11 captures read the screen, so a grab repaints their places with
// what lies below: the root as it was before they were mapped, then each window beneath
// from its Composite pixmap.
namespace X11OwnWindows {

struct Place {
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  BGRAPicture bare;                          // the root there before mapping
};
struct Window {
  unsigned long id = 0;
  std::vector<Place> places;
};

void set(std::vector<Window> windows);
std::vector<Window> current();
std::vector<unsigned long> ids();

// Repaints the places of the own windows inside `image`, a grab of the root at (left, top),
// over `display`. The windows below are read from their Composite pixmaps, which exist while
// the desktop's X11CompositeRedirect lives (made before the overlay maps anything).
void repaint(Display* display, XImage* image, int left, int top);

}  // namespace X11OwnWindows

}  // namespace kelo::platform
