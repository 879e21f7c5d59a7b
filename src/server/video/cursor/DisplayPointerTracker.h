#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "platform/Geometry.h"
#include "platform/PointerSource.h"
#include "server/input/InputEvent.h"
#include "server/video/cursor/ClientCursor.h"
#include "server/video/cursor/SystemPointer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kelo {

// Follows the system pointer over one display for a stream whose client draws the cursor:
// samples the position every poll and the shape every `shapeEvery` polls, and calls back when
// the client cursor changes. The stream loop reads it as the stream's cursor feed; the input
// route moves it at once through noteInput.
class DisplayPointerTracker final : public DisplayCursorFeed,
                                    public std::enable_shared_from_this<DisplayPointerTracker> {
 public:
  using Bounds = std::function<platform::Rect()>;

  static constexpr size_t maxShapes = 32;

  // Without bounds, the platform's global rectangle of `display` is read at every sample.
  DisplayPointerTracker(uint32_t display, Bounds bounds, SystemPointerProbe& probe, double pollInterval,
                        int shapeEvery, Clock& clock = Clock::real(), SerialQueue* queue = nullptr);
  ~DisplayPointerTracker() override;
  DisplayPointerTracker(const DisplayPointerTracker&) = delete;
  DisplayPointerTracker& operator=(const DisplayPointerTracker&) = delete;

  // Samples once with the shape, enters the registry and starts the timer. Needs a shared_ptr.
  void start();
  void stop();
  void sample(bool shape);

  void setOnChange(std::function<void()> handler) override;
  std::pair<ClientCursor, std::optional<ClientCursorShape>> currentCursor() override;
  // Distinct system cursor pictures this tracker has read.
  size_t systemShapeCount() const;

  const uint32_t display;

  // Moves the client cursor of every running tracker of `display` to where the event leaves
  // the pointer, before the next sample sees the real pointer there.
  static void noteInput(const InputEvent& event, uint32_t display);
  static bool anyRunning();
  // The global rectangle of a display in points; empty when the platform does not know it.
  static platform::Rect platformBounds(uint32_t display);

 private:
  void tick();

  Bounds bounds_;
  SystemPointerProbe& probe_;
  const double pollInterval_;
  const int shapeEvery_;
  Clock& clock_;
  SerialQueue& queue_;

  mutable std::mutex lock_;  // guards everything below
  ClientCursor cursor_;
  std::map<int, ClientCursorShape> shapes_;
  std::set<int64_t> systemKeys_;
  std::optional<platform::PointerLocation> lastLocation_;
  std::function<void()> onChange_;
  Timer timer_;
  int ticks_ = 0;
};

}  // namespace kelo
