#pragma once

#include "platform/BGRAPicturePool.h"
#include "platform/ScreenCapture.h"
#include "platform/WindowList.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo::platform {

class VirtualDisplays;
class VirtualWindows;

// A block the capture paints over each display, a step further along with every picture a
// stream takes, so that every picture differs from the last (moving pictures to encode).
// Sizes and steps are in display points; it bounces between the display's edges.
struct VirtualMotion {
  double width = 400;
  double height = 300;
  double dx = 24;  // per picture
  double dy = 9;
  uint32_t rgb = 0x30A050;
  friend bool operator==(const VirtualMotion&, const VirtualMotion&) = default;
};

// Capture of the virtual desktop: every display shows a flat wallpaper with the windows
// painted back to front in their colours, scaled to the asked size. A stream delivers a
// complete sample when the desktop changed since its last picture and an idle one otherwise;
// with a motion every sample is complete, its block one step on.
class VirtualCapture final : public ScreenCapture {
 public:
  static constexpr uint32_t wallpaperRGB = 0x1E3A5F;
  // The top-left corner of a single-window picture, so a client can tell it was taken alone.
  static constexpr uint32_t cornerMarkRGB = 0xFFFFFF;

  VirtualCapture(const VirtualDisplays& displays, const VirtualWindows& windows)
      : displays_(displays), windows_(windows) {}
  ~VirtualCapture() override;

  ShareableContent shareableContent() override;
  ShareableContent shareableWindows() override;
  std::unique_ptr<CaptureStream> start(const ContentFilter& filter, const CaptureConfig& config,
                                       std::function<void(const CaptureSample&)> onSample,
                                       std::function<void(const std::string&)> onStop) override;
  BGRAPicture screenshot(const ContentFilter& filter, const CaptureConfig& config) override;

  // The picture of a display as the filter shows it; none for an unknown display.
  // With a pool, the picture reuses one of its buffers.
  // `step` places the motion's block, if there is one.
  std::optional<BGRAPicture> render(const ContentFilter& filter, int width, int height,
                                    BGRAPicturePool* pool = nullptr, uint64_t step = 0) const;

  // One window alone in its colour at the asked size, off screen too, with the corner mark;
  // none for an unknown window.
  std::optional<BGRAPicture> renderWindow(uint32_t id, int width, int height) const;

  void setMotion(std::optional<VirtualMotion> motion);
  std::optional<VirtualMotion> motion() const;
  // Whether filters that include only some windows or applications can be built.
  void setNativeFilters(bool available);
  // Makes every capture call fail with this error until cleared.
  void setFailure(std::optional<CaptureFailure> failure);
  // Leaves these windows out of the shareable content (as windows the capture service does
  // not know yet), while they stay on screen.
  void setUnlistedWindows(std::set<uint32_t> ids);
  // Ends every running stream as the capture service does when it gives up.
  void endStreams(const std::string& reason);
  // While stalled, screenshots wait without answering (a capture service that hangs).
  void setStalled(bool stalled);
  // While paused, running streams deliver no samples (tests feed their own).
  void setPaused(bool paused);
  // Streams started so far.
  int streamsStarted() const;

 private:
  class Stream;
  void throwIfFailing() const;
  ShareableContent content(const std::vector<WindowEntry>& windows);

  const VirtualDisplays& displays_;
  const VirtualWindows& windows_;
  mutable std::mutex mutex_;
  bool nativeFilters_ = true;
  bool paused_ = false;
  bool stalled_ = false;
  std::condition_variable unstalled_;
  std::optional<CaptureFailure> failure_;
  std::optional<VirtualMotion> motion_;
  std::set<uint32_t> unlisted_;
  std::vector<Stream*> streams_;
  int started_ = 0;
  BGRAPicturePool stillPictures_{2};  // stills reuse their buffers, as streams do
};

}  // namespace kelo::platform
