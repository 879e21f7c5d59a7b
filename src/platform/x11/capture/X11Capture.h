#pragma once

#include "platform/ScreenCapture.h"
#include "platform/x11/capture/X11CompositeRedirect.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/capture/X11Grabber.h"
#include "platform/x11/X11Windows.h"

#include <memory>
#include <mutex>

namespace kelo::platform {

// Capture of an X screen. Streams grab at the configured interval on a thread with its own
// connection; XDamage tells a changed screen (complete) from an unchanged one (idle). X11
// cannot leave chosen windows out of the root window's picture, so filters that include
// only some windows or applications are unsupported and the caller masks instead. A single
// window is pictured from its Composite pixmap, read through the desktop's redirection, so a
// covered window keeps its own pixels.
class X11Capture final : public ScreenCapture {
 public:
  X11Capture(std::string displayName, const X11Displays& displays, const X11Windows& windows,
             const X11CompositeRedirect& redirect);
  ~X11Capture() override;

  ShareableContent shareableContent() override;
  // The viewable windows with their frames; unviewable ones have no pixmap to picture.
  ShareableContent shareableWindows() override;
  // Minimized, on another desktop, or not mapped by its application.
  std::string noPictureReason(uint32_t window) override;
  std::unique_ptr<CaptureStream> start(const ContentFilter& filter, const CaptureConfig& config,
                                       std::function<void(const CaptureSample&)> onSample,
                                       std::function<void(const std::string&)> onStop) override;
  BGRAPicture screenshot(const ContentFilter& filter, const CaptureConfig& config) override;

 private:
  class Stream;
  Rect areaOf(uint32_t display) const;
  BGRAPicture windowPicture(uint32_t window, const CaptureConfig& config);

  std::string displayName_;
  const X11Displays& displays_;
  const X11Windows& windows_;
  std::mutex stillLock_;
  std::unique_ptr<X11Grabber> stills_;
  // Stills' buffers: a fresh 1080p picture is a mapping of its own, zeroed and faulted in.
  BGRAPicturePool stillPictures_{2};
  // The redirection's connection, through which pixmaps are named; none without Composite.
  const X11Connection* composite_;
};

}  // namespace kelo::platform
