#pragma once

#include "platform/BorderOverlay.h"
#include "platform/x11/capture/X11CompositeRedirect.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::platform {

// The border as override-redirect windows of this process, one per RandR monitor, shaped to
// the ring and the capsule and taking no input: opaque, or, when a compositing manager runs,
// 32-bit with a shadow and a slow breathing of the ring. Owned by a thread of its own with its own
// connection, which repaints the capsule and rebuilds the windows when the monitors change.
// Grabs see under the border through the pixmaps of `redirect`, which outlives the border.
class X11BorderOverlay final : public BorderOverlay {
 public:
  static constexpr int ringWidth = 6;
  // With a compositing manager: the shadow inside the ring, and its breathing.
  static constexpr int shadowRadius = 14;
  static constexpr double breathSeconds = 1.6;
  static constexpr double minimumOpacity = 0.55;
  static constexpr int breathFrameMillis = 50;
  static constexpr unsigned long orange = 0xFF8C29;
  // WM_CLASS class of the windows: the service's own, which pictures hide by name.
  static constexpr const char* windowClass = "ca.mervo.kelodesk.border";

  X11BorderOverlay(const std::string& displayName, const X11CompositeRedirect& redirect)
      : displayName_(displayName), redirect_(redirect) {}
  ~X11BorderOverlay() override;

  void show(const std::string& text, const BGRAPicture& capsule) override;
  void hide() override;
  // Waits until the windows match the last show or hide (tests).
  void settle();

 private:
  struct State;
  void post(std::function<void(State&)> work);
  void run();

  std::string displayName_;
  // Only required to live: the repaints name the pixmaps it keeps.
  [[maybe_unused]] const X11CompositeRedirect& redirect_;
  std::mutex lock_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  bool broken_ = false;
  std::deque<std::function<void(State&)>> jobs_;
};

}  // namespace kelo::platform
