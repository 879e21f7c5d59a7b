#pragma once

#include "platform/BGRAPicture.h"
#include "platform/Geometry.h"
#include "platform/Subscription.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::platform {

// What the capture service can show: its displays, windows and applications.
struct ShareableContent {
  struct Window {
    uint32_t id = 0;
    std::optional<int32_t> ownerPid;  // none for a window without an owning application
    Rect frame;                       // global points
  };
  std::vector<uint32_t> displays;
  std::vector<Window> windows;
  std::vector<int32_t> applications;  // pids
};

// Which windows of one display a capture shows.
struct ContentFilter {
  enum class Kind {
    excludingWindows,          // the whole display less `windows`
    includingWindows,          // only `windows`
    includingApplications,     // only the windows of `applications`, less `windows`
    singleWindow,              // `windows[0]` alone at its own size, wherever it is; `display` unused
  };
  uint32_t display = 0;
  Kind kind = Kind::excludingWindows;
  std::vector<uint32_t> windows;
  std::vector<int32_t> applications;
};

struct CaptureConfig {
  int width = 0;  // size of the delivered pictures in pixels
  int height = 0;
  int fps = 1;
  bool showsCursor = false;
};

// Frame status of a sample, numbered as the capture service numbers it.
enum class SampleStatus : int { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct CaptureSample {
  std::optional<int> status;           // none when the sample carries none
  // Host time (CLOCK_MONOTONIC nanoseconds) of the refresh the picture shows; 0 unknown.
  uint64_t displayTime = 0;
  std::optional<BGRAPicture> picture;  // complete samples carry one
};

// A failure of the capture service. `userDeclined` marks the user refusing the capture.
struct CaptureFailure : std::runtime_error {
  explicit CaptureFailure(const std::string& description, bool userDeclined = false)
      : std::runtime_error(description), declined(userDeclined) {}
  bool declined;
};

// The backend cannot build a filter of this kind at all.
struct FilterUnsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A running capture. Dropping it stops the capture; no callback runs after the drop returned.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Throws CaptureFailure when the content cannot be read.
  virtual ShareableContent shareableContent() = 0;
  // Every window the service can picture, off screen too, without the desktop's own windows.
  virtual ShareableContent shareableWindows() { return shareableContent(); }
  // Why a window that shareableWindows() leaves out has no picture, in words for the user.
  virtual std::string noPictureReason(uint32_t window) {
    return "the screen capture has no picture of window " + std::to_string(window);
  }
  // Starts delivering samples at the configured interval, each on one serial thread of the
  // backend. `onStop` runs once when the capture ends by itself, with the reason.
  virtual std::unique_ptr<CaptureStream> start(const ContentFilter& filter, const CaptureConfig& config,
                                               std::function<void(const CaptureSample&)> onSample,
                                               std::function<void(const std::string&)> onStop) = 0;
  // One picture. Throws CaptureFailure, or FilterUnsupported for a filter it can't build.
  virtual BGRAPicture screenshot(const ContentFilter& filter, const CaptureConfig& config) = 0;
};

}  // namespace kelo::platform
