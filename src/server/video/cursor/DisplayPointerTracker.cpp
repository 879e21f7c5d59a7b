#include "server/video/cursor/DisplayPointerTracker.h"

#include "platform/Platform.h"
#include "server/video/cursor/DisplayPointerGeometry.h"
#include "server/video/cursor/SystemCursorShapeIDs.h"

#include <cmath>
#include <vector>

namespace kelo {

namespace {

constexpr double minMovePoints = 1.5;
constexpr double tickLeeway = 0.001;

struct Registry {
  std::mutex lock;
  std::map<const DisplayPointerTracker*, std::weak_ptr<DisplayPointerTracker>> live;
};

Registry& registry() {
  static auto* trackers = new Registry();  // used by timers and input threads at exit
  return *trackers;
}

SerialQueue& pointerQueue() {
  static auto* queue = new SerialQueue("kelo-desk.pointer");
  return *queue;
}

}  // namespace

DisplayPointerTracker::DisplayPointerTracker(uint32_t display_, Bounds bounds, SystemPointerProbe& probe,
                                             double pollInterval, int shapeEvery, Clock& clock, SerialQueue* queue)
    : display(display_),
      bounds_(bounds ? std::move(bounds) : Bounds([display_] { return platformBounds(display_); })),
      probe_(probe),
      pollInterval_(pollInterval),
      shapeEvery_(shapeEvery > 0 ? shapeEvery : 1),
      clock_(clock),
      queue_(queue ? *queue : pointerQueue()) {}

DisplayPointerTracker::~DisplayPointerTracker() {
  {
    std::lock_guard guard(registry().lock);
    registry().live.erase(this);
  }
  Timer timer;
  {
    std::lock_guard guard(lock_);
    timer = std::move(timer_);
  }
  timer.cancel();
}

platform::Rect DisplayPointerTracker::platformBounds(uint32_t display) {
  try {
    for (const auto& [id, rect] : platform::Platform::current()->windows().displayBounds()) {
      if (id == display) return rect;
    }
  } catch (const std::exception&) {
  }
  return {};
}

void DisplayPointerTracker::start() {
  sample(true);
  {
    std::lock_guard guard(registry().lock);
    registry().live[this] = weak_from_this();
  }
  std::weak_ptr<DisplayPointerTracker> weak = weak_from_this();
  Timer timer = Timer::repeating(clock_, queue_, clock_.now() + pollInterval_, pollInterval_, tickLeeway, [weak] {
    if (auto tracker = weak.lock()) tracker->tick();
  });
  std::lock_guard guard(lock_);
  timer_ = std::move(timer);
}

void DisplayPointerTracker::stop() {
  {
    std::lock_guard guard(registry().lock);
    registry().live.erase(this);
  }
  Timer timer;
  {
    std::lock_guard guard(lock_);
    onChange_ = nullptr;
    timer = std::move(timer_);
  }
  timer.cancel();
}

void DisplayPointerTracker::tick() {
  bool shape;
  {
    std::lock_guard guard(lock_);
    ticks_ += 1;
    shape = ticks_ % shapeEvery_ == 0;
  }
  sample(shape);
}

void DisplayPointerTracker::sample(bool shape) {
  const platform::Rect rect = bounds_();
  const double W = rect.width;
  const double H = rect.height;
  auto location = probe_.location();
  std::optional<SystemCursorImage> image;
  std::optional<ClientCursorShape> arrow;
  if (shape) {
    image = probe_.cursorImage();
    if (!image) arrow = ClientCursorShape::builtinArrow(std::round(W), std::round(H));
  }

  std::function<void()> notify;
  {
    std::lock_guard guard(lock_);
    const ClientCursor old = cursor_;
    if (location && (!lastLocation_ || *lastLocation_ != *location)) {
      lastLocation_ = location;
      auto n = DisplayPointerGeometry::normalize(*location, rect);
      if (n.onDisplay && old.visible) {
        if (std::abs(n.x - old.x) * W >= minMovePoints || std::abs(n.y - old.y) * H >= minMovePoints) {
          cursor_.x = n.x;
          cursor_.y = n.y;
        }
      } else {
        cursor_.x = n.x;
        cursor_.y = n.y;
        cursor_.visible = n.onDisplay;
      }
    }
    if (shape && image) {
      int id = SystemCursorShapeIDs::id(image->key);
      systemKeys_.insert(image->key);
      if (!shapes_.contains(id)) {
        if (shapes_.size() >= maxShapes) {
          std::erase_if(shapes_, [this](const auto& entry) { return entry.first != cursor_.shapeId; });
        }
        if (W > 0 && H > 0) {
          shapes_[id] = ClientCursorShape{id, image->png, image->hotX / W, image->hotY / H, image->width / W,
                                          image->height / H};
        }
      }
      if (shapes_.contains(id)) cursor_.shapeId = id;
    } else if (shape && arrow) {
      shapes_[0] = *arrow;
      cursor_.shapeId = 0;
    }
    if (cursor_ != old) notify = onChange_;
  }
  if (notify) notify();
}

void DisplayPointerTracker::setOnChange(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(handler);
}

std::pair<ClientCursor, std::optional<ClientCursorShape>> DisplayPointerTracker::currentCursor() {
  std::lock_guard guard(lock_);
  auto found = shapes_.find(cursor_.shapeId);
  return {cursor_, found == shapes_.end() ? std::nullopt : std::optional<ClientCursorShape>(found->second)};
}

size_t DisplayPointerTracker::systemShapeCount() const {
  std::lock_guard guard(lock_);
  return systemKeys_.size();
}

void DisplayPointerTracker::noteInput(const InputEvent& event, uint32_t display) {
  auto pos = DisplayPointerGeometry::position(event);
  if (!pos) return;
  std::vector<std::shared_ptr<DisplayPointerTracker>> trackers;
  {
    std::lock_guard guard(registry().lock);
    for (const auto& [key, weak] : registry().live) {
      auto tracker = weak.lock();
      if (tracker && tracker->display == display) trackers.push_back(std::move(tracker));
    }
  }
  for (const auto& tracker : trackers) {
    std::function<void()> notify;
    {
      std::lock_guard guard(tracker->lock_);
      const ClientCursor old = tracker->cursor_;
      tracker->cursor_.x = pos->first;
      tracker->cursor_.y = pos->second;
      tracker->cursor_.visible = true;
      if (!(old.visible && old.x == pos->first && old.y == pos->second)) notify = tracker->onChange_;
    }
    if (notify) notify();
  }
}

bool DisplayPointerTracker::anyRunning() {
  std::lock_guard guard(registry().lock);
  for (const auto& [key, weak] : registry().live) {
    if (!weak.expired()) return true;
  }
  return false;
}

}  // namespace kelo
