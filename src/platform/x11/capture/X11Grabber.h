#pragma once

#include "platform/BGRAPicture.h"
#include "platform/BGRAPicturePool.h"
#include "platform/Geometry.h"
#include "platform/x11/X11Connection.h"

#include <memory>
#include <string>

typedef struct xcb_connection_t xcb_connection_t;

namespace kelo::platform {

// Reads rectangles of the root window through a shared-memory image (XShmGetImage), with the
// pointer drawn in on request, scaled to the asked size. One per thread: it owns its own
// connection and segment.
class X11Grabber {
 public:
  explicit X11Grabber(const std::string& displayName);
  ~X11Grabber();
  X11Grabber(const X11Grabber&) = delete;
  X11Grabber& operator=(const X11Grabber&) = delete;

  // Throws CaptureFailure when the server does not answer or the screen is not 32 bits per
  // pixel. With a pool, the picture reuses one of its buffers.
  BGRAPicture grab(const Rect& area, int width, int height, bool showsCursor, BGRAPicturePool* pool = nullptr);
  X11Connection& connection() { return connection_; }

 private:
  struct Segment;
  void ensureSegment(int width, int height);
  // Throws CaptureFailure when the windows kept out of pictures cannot be asked.
  void checkWindowsConnection();
  void drawCursor(BGRAPicture& picture, const Rect& area) const;

  X11Connection connection_;
  // Asks after the windows kept out of pictures, many questions per round trip.
  xcb_connection_t* windows_ = nullptr;
  std::unique_ptr<Segment> segment_;
  bool useShm_ = false;
};

}  // namespace kelo::platform
