#include "server/input/PointerHolds.h"

#include "base/Log.h"

#include <algorithm>

namespace kelo {

PointerHolds::PointerHolds(Clock& clock) : clock_(clock), queue_("kelo-pointer-holds") {}

PointerHolds::~PointerHolds() {
  Timer timer;
  {
    std::lock_guard lock(lock_);
    timer = std::move(timer_);
  }
}

PointerHolds& PointerHolds::shared() {
  static PointerHolds* holds = new PointerHolds(Clock::real());  // lives for the process
  return *holds;
}

void PointerHolds::pressed(uint32_t display, std::string route, double x, double y,
                           Release release) {
  std::lock_guard lock(lock_);
  holds_[display] = Hold{std::move(route), x, y, clock_.now(), std::move(release)};
  startTimerLocked();
}

void PointerHolds::lifted(uint32_t display) {
  Timer stopped;
  std::lock_guard lock(lock_);
  holds_.erase(display);
  stopped = stopTimerIfIdleLocked();
}

void PointerHolds::moved(uint32_t display, double x, double y) {
  std::lock_guard lock(lock_);
  auto found = holds_.find(display);
  if (found == holds_.end()) return;
  found->second.x = x;
  found->second.y = y;
  found->second.lastActivity = clock_.now();
}

std::vector<uint32_t> PointerHolds::expire() {
  std::vector<std::pair<uint32_t, Hold>> due;
  Timer stopped;
  {
    std::lock_guard lock(lock_);
    double now = clock_.now();
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (now - it->second.lastActivity >= timeout) {
        due.emplace_back(it->first, std::move(it->second));
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
    stopped = stopTimerIfIdleLocked();
  }
  std::vector<uint32_t> released;
  for (auto& [display, hold] : due) {  // the map kept them in ascending order
    log("input: left button held on display " + std::to_string(display) + " for " +
        std::to_string(static_cast<int>(timeout)) + " s without a move or up; releasing it (" +
        hold.route + ")");
    if (hold.release) hold.release(hold.x, hold.y);
    released.push_back(display);
  }
  return released;
}

std::vector<uint32_t> PointerHolds::releaseAll(const std::string& reason) {
  std::map<uint32_t, Hold> taken;
  Timer stopped;
  {
    std::lock_guard lock(lock_);
    taken.swap(holds_);
    stopped = std::move(timer_);
  }
  std::vector<uint32_t> released;
  for (auto& [display, hold] : taken) {
    log("input: " + reason + " with the left button held on display " + std::to_string(display) +
        "; releasing it (" + hold.route + ")");
    if (hold.release) hold.release(hold.x, hold.y);
    released.push_back(display);
  }
  return released;
}

void PointerHolds::streamOpened() {
  std::lock_guard lock(lock_);
  openStreams_ += 1;
}

void PointerHolds::streamClosed() {
  size_t held;
  {
    std::lock_guard lock(lock_);
    bool last = openStreams_ <= 1;
    openStreams_ = std::max(openStreams_ - 1, 0);
    if (!last) return;
    held = holds_.size();
  }
  if (held > 0) releaseAll("the last stream closed");
}

size_t PointerHolds::count() const {
  std::lock_guard lock(lock_);
  return holds_.size();
}

int PointerHolds::openStreams() const {
  std::lock_guard lock(lock_);
  return openStreams_;
}

bool PointerHolds::timerRunning() const {
  std::lock_guard lock(lock_);
  return timer_.active();
}

void PointerHolds::startTimerLocked() {
  if (timer_.active()) return;
  double start = clock_.now() + checkPeriod;
  timer_ = Timer::repeating(clock_, queue_, start, checkPeriod, checkLeeway, [this] { expire(); });
}

Timer PointerHolds::stopTimerIfIdleLocked() {
  if (!holds_.empty()) return {};
  return std::move(timer_);
}

}  // namespace kelo
